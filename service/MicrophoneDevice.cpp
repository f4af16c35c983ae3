/*
 * Keeps the latest sound written to a microphone in a ring and models its playback by the clock.
 * Sessions turn control calls into Write and Attached, while readers copy sound out by absolute
 * byte position, so reading consumes nothing and several readers can follow the same stream.
 * written_ counts every byte ever accepted and, modulo the ring size, gives the next write place;
 * held_ is what has yet to play. The device's mutex guards both, and DrainLocked has to run before
 * held_ is reported or added to.
 */
#include "MicrophoneDevice.h"

#include <algorithm>
#include <cstring>

#include "SocketIo.h"

namespace zelvo::devices {
namespace {

constexpr uint32_t kMicrophoneTag = 1;
constexpr uint32_t kStatusBytes = 4;
constexpr uint32_t kReplyBytes = 8;

}  // namespace

// One connection to a microphone. Its thread alone uses it.
class MicrophoneSession : public DeviceSession {
 public:
  explicit MicrophoneSession(MicrophoneDevice& microphone) : microphone_(microphone) {}
  // A client that disconnects without a detach must still give back its count, or EngineAttached
  // would stay true.
  ~MicrophoneSession() override {
    if (attached_) microphone_.Attached(-1);
  }

  uint8_t* InputBuffer(uint32_t /*code*/, uint32_t size) override {
    // Never shrinks, so bytes past the current input may be left from an earlier call; Call
    // therefore checks inputSize before reading words.
    if (input_.size() < size) input_.resize(size);
    return input_.data();
  }

  CallAnswer Call(uint32_t code, uint32_t inputSize, platform::UniqueFd /*passed*/) override {
    CallAnswer answer;
    switch (code) {
      case kAttach:  // {1, index}
        answer.event = "attach";
        if (inputSize < 8 || GetU32(input_.data()) != kMicrophoneTag ||
            GetU32(input_.data() + 4) != static_cast<uint32_t>(microphone_.Index())) {
          answer.result = kInvalidParameter;
        } else {
          SetAttached(true);
        }
        return answer;
      case kDetach:  // no input
        answer.event = "detach";
        SetAttached(false);
        return answer;
      case kQuery:  // {0}
        answer.event = "query";
        if (inputSize < 4 || GetU32(input_.data()) != 0) {
          answer.result = kInvalidParameter;
        } else if (microphone_.settings_.refuseQuery) {
          answer.result = kInvalidFunction;
        } else {
          PutU32(answer.output, microphone_.settings_.status);
          answer.outputSize = kStatusBytes;
        }
        return answer;
      case kWrite:  // 16-bit PCM in, {0, bytes held} out
        answer.event = "write";
        PutU32(answer.output + 4, microphone_.Write(input_.data(), inputSize));
        answer.outputSize = kReplyBytes;
        return answer;
      default:
        answer.result = kInvalidFunction;
        return answer;
    }
  }

 private:
  void SetAttached(bool attached) {
    // Repeated attaches count once, so a session adds at most one to the device's count and takes
    // back exactly that.
    if (attached == attached_) return;
    attached_ = attached;
    microphone_.Attached(attached ? 1 : -1);
  }

  MicrophoneDevice& microphone_;
  bool attached_ = false;
  std::vector<uint8_t> input_;
};

MicrophoneDevice::MicrophoneDevice(int index, const MicrophoneSettings& settings)
    : index_(index), settings_(settings), drainedUntil_(Clock::now()), ring_(kRingBytes) {}

std::unique_ptr<DeviceSession> MicrophoneDevice::OpenSession() {
  return std::make_unique<MicrophoneSession>(*this);
}

MicrophoneStatus MicrophoneDevice::Status() {
  std::lock_guard lock(mutex_);
  DrainLocked();
  MicrophoneStatus status;
  status.attached = attachedSessions_ > 0;
  status.writes = writes_;
  status.bytes = written_;
  status.held = held_;
  return status;
}

std::vector<uint8_t> MicrophoneDevice::SoundSince(uint64_t from, uint64_t* start, uint32_t* held) {
  std::lock_guard lock(mutex_);
  DrainLocked();
  *held = held_;
  // Older bytes have been overwritten. A position before this moves up to it, and one beyond
  // written_ moves back and yields no sound.
  uint64_t oldest = written_ > kRingBytes ? written_ - kRingBytes : 0;
  from = std::clamp(from, oldest, written_);
  *start = from;
  std::vector<uint8_t> sound(written_ - from);
  CopyLocked(from, sound.data(), sound.size());
  return sound;
}

// A returned start later than the requested one tells the reader how much it missed. The next read
// continues at start plus the returned size.
uint32_t MicrophoneDevice::ReadSound(uint64_t from, uint8_t* out, uint32_t max, uint64_t* start) {
  std::lock_guard lock(mutex_);
  uint64_t oldest = written_ > kRingBytes ? written_ - kRingBytes : 0;
  from = std::clamp(from, oldest, written_);
  *start = from;
  uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(written_ - from, max));
  CopyLocked(from, out, size);
  return size;
}

uint64_t MicrophoneDevice::Written() {
  std::lock_guard lock(mutex_);
  return written_;
}

// Needs mutex_ held and a range already clamped to what the ring holds. With 100 bytes left before
// the ring's end, a copy of 300 takes those 100, then 200 from its beginning.
void MicrophoneDevice::CopyLocked(uint64_t from, uint8_t* out, size_t size) const {
  for (size_t copied = 0; copied < size;) {
    size_t at = (from + copied) % kRingBytes;
    size_t piece = std::min(size - copied, kRingBytes - at);
    std::memcpy(out + copied, ring_.data() + at, piece);
    copied += piece;
  }
}

bool MicrophoneDevice::EngineAttached() {
  std::lock_guard lock(mutex_);
  return attachedSessions_ > 0;
}

void MicrophoneDevice::Attached(int change) {
  {
    std::lock_guard lock(mutex_);
    attachedSessions_ += change;
  }
  watchers_.Notify(false, index_);
}

void MicrophoneDevice::DrainLocked() {
  Clock::time_point now = Clock::now();
  // Past a minute everything held has played; the clamp keeps the product in range.
  auto elapsed = std::min<std::chrono::nanoseconds>(now - drainedUntil_, std::chrono::minutes(1));
  uint64_t played = static_cast<uint64_t>(elapsed.count()) * kBytesPerSecond / 1000000000u;
  // Moving the mark to now keeps silence from being credited: otherwise idle time would count as
  // playback of the next write.
  if (played >= held_) {
    held_ = 0;
    drainedUntil_ = now;
    return;
  }
  held_ -= static_cast<uint32_t>(played);
  // Advance by exactly the time those bytes took, so no fraction is lost.
  drainedUntil_ += std::chrono::nanoseconds(played * 1000000000u / kBytesPerSecond);
}

uint32_t MicrophoneDevice::Write(const uint8_t* sound, uint32_t size) {
  std::lock_guard lock(mutex_);
  DrainLocked();
  ++writes_;
  // Only the ring's worth at the end can stay.
  uint32_t kept = std::min(size, kRingBytes);
  // Skipped bytes still count, so positions stay true to the stream. This must precede the loop,
  // which derives its ring offset from written_.
  written_ += size - kept;
  for (uint32_t copied = 0; copied < kept;) {
    size_t at = written_ % kRingBytes;
    uint32_t piece = std::min<uint32_t>(kept - copied, kRingBytes - static_cast<uint32_t>(at));
    std::memcpy(ring_.data() + at, sound + size - kept + copied, piece);
    copied += piece;
    written_ += piece;
  }
  // Capping size before the addition keeps a huge write from wrapping the sum; a writer faster
  // than playback sees the result level off at the ring size.
  held_ = std::min(held_ + std::min(size, kRingBytes), kRingBytes);
  return held_;
}

}  // namespace zelvo::devices

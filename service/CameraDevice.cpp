#include "CameraDevice.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SocketIo.h"

namespace zelvo::devices {
namespace {

constexpr uint32_t kCameraTag = 100;
constexpr uint32_t kStatusBytes = 32;
constexpr uint32_t kReplyBytes = 28;
constexpr size_t kReadSlack = 64;
// What a shared frame area may be: at most 32 slots (one bit each in a
// reply), each big enough for the read slack and no bigger than a frame
// that could come in a call, 1 GiB in all.
constexpr uint32_t kMaxSlots = 32;
constexpr uint64_t kMaxAreaBytes = 1ull << 30;

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Larger means more pixels; among equal sizes the higher frame rate.
bool Larger(const VideoFormat& a, const VideoFormat& b) {
  uint64_t pa = static_cast<uint64_t>(a.width) * static_cast<uint64_t>(std::abs(a.height));
  uint64_t pb = static_cast<uint64_t>(b.width) * static_cast<uint64_t>(std::abs(b.height));
  return pa != pb ? pa > pb : a.fps > b.fps;
}

}  // namespace

// One connection to a camera. Its thread alone uses it.
class CameraSession : public DeviceSession {
 public:
  explicit CameraSession(CameraDevice& camera) : camera_(camera) {}
  ~CameraSession() override {
    // The modes were this engine's: with it gone, no phone is linked.
    if (namedModes_) camera_.SetEngineModes({});
    if (tookBack_) camera_.EndTakeBack();
    if (attached_) camera_.Attached(-1);
  }

  uint32_t InputLimit(uint32_t code) const override {
    if (code != WriteCode()) return kMaxInputBytes;
    return static_cast<uint32_t>(std::min<uint64_t>(camera_.LargestFrameBytes(), kMaxInputBytes));
  }

  uint8_t* InputBuffer(uint32_t code, uint32_t size) override {
    if (code == SlotWriteCode()) slotArrivedNs_ = MonotonicNs();
    if (code != WriteCode()) {
      small_.resize(std::max<size_t>(size, 1));
      return small_.data();
    }
    // A frame goes straight into a buffer that can become the camera's last
    // frame. One still held by a reader of an earlier last frame is left to
    // that reader.
    if (!spare_ || spare_->area || spare_->still ||
        spare_->readers.load(std::memory_order_acquire) != 0) {
      spare_ = std::make_shared<CameraFrame>();
    }
    if (spare_->capacity < size) {
      // Filled by the read that follows. The spare bytes at the end are for
      // libswscale, which reads whole groups of pixels past a row's end.
      // Not filled in advance: the pages are touched only as the frame's
      // bytes arrive, so a client that announces a frame and sends nothing
      // costs address space, not memory.
      spare_->bytes = std::make_unique_for_overwrite<uint8_t[]>(size + kReadSlack);
      std::memset(spare_->bytes.get() + size, 0, kReadSlack);
      spare_->capacity = size;
    }
    spare_->arrivedNs = MonotonicNs();
    return spare_->bytes.get();
  }

  CallAnswer Call(uint32_t code, uint32_t inputSize, UniqueFd passed) override {
    // Any write ends a take-back: the camera has its next frame, or none.
    if (code == WriteCode() || code == SlotWriteCode()) tookBack_ = false;
    if (code == WriteCode()) {
      CallAnswer answer = camera_.Write(&spare_, inputSize, false);
      // A frame of a shared slot handed back is let go here, freeing its slot.
      if (spare_ && spare_->area) spare_.reset();
      return answer;
    }
    if (code == kShareFrames && camera_.settings_.shareFrames && camera_.settings_.generation > 2) {
      return Share(inputSize, std::move(passed));
    }
    if (code == SlotWriteCode() && area_) return WriteSlot(inputSize);
    if (code == kSetModes && camera_.settings_.takeModes) return SetModes(inputSize);
    if (code == kTakeBackSlot && camera_.settings_.takeBack && area_) return TakeBack(inputSize);
    CallAnswer answer;
    if (code != kAttach && code != kDetach && code != kQuery) {
      answer.result = kInvalidFunction;
      return answer;
    }
    answer.event = code == kAttach ? "attach" : code == kDetach ? "detach" : "query";
    // Each of the three carries {100, index}.
    if (inputSize < 8 || GetU32(small_.data()) != kCameraTag ||
        GetU32(small_.data() + 4) != static_cast<uint32_t>(camera_.Index())) {
      answer.result = kInvalidParameter;
      return answer;
    }
    if (code == kQuery) return camera_.Query();
    bool attach = code == kAttach;
    if (attach != attached_) {
      attached_ = attach;
      camera_.Attached(attach ? 1 : -1);
    }
    return answer;
  }

 private:
  // ShareFrames: {100, index, slot count, slot bytes} and the area's memory.
  CallAnswer Share(uint32_t inputSize, UniqueFd passed) {
    CallAnswer answer;
    answer.event = "share";
    const uint8_t* in = small_.data();
    if (inputSize != 16 || GetU32(in) != kCameraTag ||
        GetU32(in + 4) != static_cast<uint32_t>(camera_.Index())) {
      answer.result = kInvalidParameter;
      return answer;
    }
    uint32_t slots = GetU32(in + 8);
    uint32_t slotBytes = GetU32(in + 12);
    std::string error;
    if (slots == 0 || slots > kMaxSlots || slotBytes <= kReadSlack ||
        slotBytes > kMaxInputBytes + kReadSlack || uint64_t{slots} * slotBytes > kMaxAreaBytes) {
      error = "bad slots: " + std::to_string(slots) + " of " + std::to_string(slotBytes) + " bytes";
    } else if (!passed) {
      error = "no memory came with the call";
    }
    auto area = std::make_shared<FrameArea>();
    if (error.empty()) {
      area->memory = platform::MapSharedMemory(std::move(passed),
                                               static_cast<size_t>(slots) * slotBytes, &error);
    }
    if (!area->memory) {
      fprintf(stderr, "zelvo-devices: camera %d: shared frames refused: %s\n", camera_.Index(),
              error.c_str());
      answer.result = kInvalidParameter;
      return answer;
    }
    area->slots = slots;
    area->slotBytes = slotBytes;
    // A new area replaces the old one; frames kept from the old one keep it mapped.
    area_ = std::move(area);
    return answer;
  }

  // TakeBackSlot: {100, index, slot}; answers one word, 1 when given back.
  CallAnswer TakeBack(uint32_t inputSize) {
    CallAnswer answer;
    answer.event = "take-back";
    const uint8_t* in = small_.data();
    if (inputSize != 12 || GetU32(in) != kCameraTag ||
        GetU32(in + 4) != static_cast<uint32_t>(camera_.Index()) ||
        GetU32(in + 8) >= area_->slots) {
      answer.result = kInvalidParameter;
      return answer;
    }
    const bool given = camera_.TakeBack(area_.get(), GetU32(in + 8));
    tookBack_ = tookBack_ || given;
    PutU32(answer.output, given ? 1 : 0);
    answer.outputSize = 4;
    return answer;
  }

  // WriteSlot: {slot, size}; the frame is read where it lies.
  CallAnswer WriteSlot(uint32_t inputSize) {
    CallAnswer answer;
    answer.event = "write";
    const uint8_t* in = small_.data();
    uint32_t slot = inputSize == 8 ? GetU32(in) : 0;
    uint32_t size = inputSize == 8 ? GetU32(in + 4) : 0;
    // The slack keeps a converter's reads past the frame's end inside the slot.
    if (inputSize != 8 || slot >= area_->slots || size > area_->slotBytes - kReadSlack) {
      answer.result = kInvalidParameter;
      return answer;
    }
    uint32_t bit = 1u << slot;
    if ((area_->held.load(std::memory_order_acquire) & bit) != 0) {
      answer.result = kBusy;  // the engine would be writing under a reader
      return answer;
    }
    auto frame = std::make_shared<CameraFrame>();
    area_->held.fetch_or(bit, std::memory_order_relaxed);
    frame->area = area_;
    frame->slot = slot;
    frame->capacity = size;
    frame->arrivedNs = slotArrivedNs_;
    answer = camera_.Write(&frame, size, true);
    answer.frame = area_->Slot(slot);
    answer.frameBytes = size;
    answer.slot = static_cast<int>(slot);
    frame.reset();  // the earlier last frame, or this one when it was not kept
    // The slots still kept, after this write: the engine may fill any other.
    PutU32(answer.output + 28, area_->held.load(std::memory_order_acquire));
    if (answer.outputSize == 28) answer.outputSize = 32;
    return answer;
  }

  // SetModes: {100, index, count, count x {width, height, fps as float32}}.
  CallAnswer SetModes(uint32_t inputSize) {
    CallAnswer answer;
    answer.event = "modes";
    const uint8_t* in = small_.data();
    uint32_t count = inputSize >= 12 ? GetU32(in + 8) : 0;
    if (inputSize < 12 || GetU32(in) != kCameraTag ||
        GetU32(in + 4) != static_cast<uint32_t>(camera_.Index()) ||
        count > CameraDevice::kMaxModes || inputSize != 12 + 12 * count) {
      answer.result = kInvalidParameter;
      return answer;
    }
    std::vector<CameraMode> modes;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* r = in + 12 + 12 * i;
      uint32_t width = GetU32(r), height = GetU32(r + 4), bits = GetU32(r + 8);
      float fps;
      std::memcpy(&fps, &bits, sizeof fps);
      // Sizes a reader's picture can have (even, as 4:2:2 and 4:2:0 need)
      // at a rate a camera can run at; anything else refuses the whole list.
      if (width < 2 || width > 16384 || height < 2 || height > 16384 || width % 2 != 0 ||
          height % 2 != 0 || !std::isfinite(fps) || fps < 1.0f || fps > 1000.0f) {
        answer.result = kInvalidParameter;
        return answer;
      }
      modes.push_back({static_cast<int32_t>(width), static_cast<int32_t>(height), fps});
    }
    namedModes_ = !modes.empty();
    camera_.SetEngineModes(modes);
    return answer;
  }

  uint32_t SlotWriteCode() const { return kWriteSlot + 4 * static_cast<uint32_t>(camera_.Index()); }

  // Earlier-generation drivers take 0x222010 from every camera.
  uint32_t WriteCode() const {
    return camera_.settings_.generation <= 2 ? kWrite
                                             : kWrite + 4 * static_cast<uint32_t>(camera_.Index());
  }

  CameraDevice& camera_;
  bool attached_ = false;
  std::vector<uint8_t> small_;          // inputs other than frames
  std::shared_ptr<CameraFrame> spare_;  // where the next frame is read
  std::shared_ptr<FrameArea> area_;     // the engine's frame area, once shared
  int64_t slotArrivedNs_ = 0;           // when the current slot write's request came
  bool namedModes_ = false;             // this connection's modes are the camera's
  bool tookBack_ = false;               // a slot given back and not written since
};

CameraDevice::CameraDevice(int index, const CameraSettings& settings)
    : index_(index),
      settings_(settings),
      wanted_(settings.format),
      lastWant_(settings.format),
      largestFrameBytes_(LargestFrameOf(settings.format)) {}

uint64_t CameraDevice::LargestFrameOf(const VideoFormat& format) {
  // Of that size in the larger of the two pixel formats (a writer may still
  // convert to the one asked for before), RGB24, whose rows may be padded
  // to 4 bytes as a DIB's are.
  uint64_t rows = static_cast<uint64_t>(std::abs(format.height));
  return rows * ((static_cast<uint64_t>(format.width) * 3 + 3) & ~uint64_t{3});
}

uint64_t CameraDevice::LargestFrameBytes() const {
  std::lock_guard lock(mutex_);
  return largestFrameBytes_;
}

std::unique_ptr<DeviceSession> CameraDevice::OpenSession() {
  return std::make_unique<CameraSession>(*this);
}

void CameraDevice::SetWantedFormat(const VideoFormat& format) {
  {
    std::lock_guard lock(mutex_);
    controlWant_ = format;
    lastWant_ = format;
    UpdateWantedLocked();
  }
  watchers_.Notify(true, index_);
}

void CameraDevice::SetOutputWant(int slot, const std::optional<VideoFormat>& format) {
  if (slot < 0 || slot >= kWantSlots) return;
  {
    std::lock_guard lock(mutex_);
    outputWants_[slot] = format;
    if (format) lastWant_ = *format;
    UpdateWantedLocked();
  }
  watchers_.Notify(true, index_);
}

void CameraDevice::UpdateWantedLocked() {
  std::optional<VideoFormat> largest = controlWant_;
  for (const auto& want : outputWants_) {
    if (want && (!largest || Larger(*want, *largest))) largest = want;
  }
  // With no reader left, the format stays what was wanted last, so the
  // phone is not asked to change while nobody watches.
  VideoFormat next = largest ? *largest : lastWant_;
  if (next == wanted_) return;
  wanted_ = next;
  largestFrameBytes_ = std::max(largestFrameBytes_, LargestFrameOf(next));
  ++generation_;
}

void CameraDevice::SetControl(int32_t value, bool on) {
  std::lock_guard lock(mutex_);
  controlValue_ = value;
  controlSwitch_ = on;
}

CameraStatus CameraDevice::Status() const {
  std::lock_guard lock(mutex_);
  CameraStatus status;
  status.attached = attachedSessions_ > 0;
  status.format = wanted_;
  status.generation = generation_;
  status.writes = writes_;
  status.frames = frames_;
  status.bytes = bytes_;
  status.sharedWrites = sharedWrites_;
  status.standInFrames = standInFrames_;
  status.standIn = last_ && last_->still != nullptr;
  status.engineModes = engineModes_;
  status.controlValue = controlValue_;
  status.controlSwitch = controlSwitch_;
  return status;
}

std::shared_ptr<const CameraFrame> CameraDevice::WaitForFrame(uint32_t count,
                                                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The last frame is being written again: the next one is the last frame.
  if (count == 0 && takenBack_) {
    if (timeout.count() <= 0) return nullptr;
    count = 1;
  }
  uint64_t target = kept_ + count;
  if (count > 0 && !stopped_) {
    // A reader waiting is a reader: with no engine, the camera's own
    // picture is drawn for it.
    ++waiters_;
    lock.unlock();
    watchers_.Notify(true, index_);
    lock.lock();
    frameKept_.wait_for(lock, timeout, [&] { return stopped_ || kept_ >= target; });
    --waiters_;
  }
  if (stopped_ || kept_ < target) return nullptr;
  if (!last_) return nullptr;
  // The handle lowers the count when the reader's last copy goes; it keeps
  // the frame alive until then.
  last_->readers.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<CameraFrame> frame = last_;
  CameraFrame* raw = frame.get();
  return std::shared_ptr<const CameraFrame>(raw, [frame = std::move(frame)](const CameraFrame* f) {
    f->readers.fetch_sub(1, std::memory_order_release);
  });
}

bool CameraDevice::TakeBack(const FrameArea* area, uint32_t slot) {
  std::shared_ptr<CameraFrame> old;
  {
    std::lock_guard lock(mutex_);
    // Readers get their own reference (and raise the count) under this
    // mutex: with none now, none can appear while the engine writes.
    if (!last_ || last_->area.get() != area || last_->slot != slot || last_.use_count() != 1 ||
        last_->readers.load(std::memory_order_acquire) != 0) {
      return false;
    }
    old = std::move(last_);
    takenBack_ = true;
  }
  return true;  // `old` goes here, and with it the slot's hold
}

void CameraDevice::EndTakeBack() {
  std::lock_guard lock(mutex_);
  takenBack_ = false;
  frameKept_.notify_all();
}

void CameraDevice::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  frameKept_.notify_all();
}

void CameraDevice::Attached(int change) {
  {
    std::lock_guard lock(mutex_);
    attachedSessions_ += change;
  }
  watchers_.Notify(true, index_);
}

bool CameraDevice::EngineAttached() const {
  std::lock_guard lock(mutex_);
  return attachedSessions_ > 0;
}

void CameraDevice::SetEngineModes(const std::vector<CameraMode>& modes) {
  {
    std::lock_guard lock(mutex_);
    if (modes == engineModes_) return;
    engineModes_ = modes;
  }
  watchers_.Notify(true, index_);
}

std::vector<CameraMode> CameraDevice::Modes() const {
  std::lock_guard lock(mutex_);
  return engineModes_.empty() ? DefaultModes() : engineModes_;
}

const std::vector<CameraMode>& CameraDevice::DefaultModes() {
  static const std::vector<CameraMode> modes = {{640, 360, 30.0},  {640, 480, 30.0},
                                                {960, 540, 30.0},  {1280, 720, 30.0},
                                                {1280, 960, 30.0}, {1920, 1080, 30.0}};
  return modes;
}

std::optional<VideoFormat> CameraDevice::StandInWanted() const {
  std::lock_guard lock(mutex_);
  if (stopped_ || attachedSessions_ > 0) return std::nullopt;
  bool read = waiters_ > 0 ||
              std::any_of(std::begin(outputWants_), std::end(outputWants_),
                          [](const std::optional<VideoFormat>& want) { return want.has_value(); });
  if (!read || wanted_.FrameBytes() == 0) return std::nullopt;
  return wanted_;
}

bool CameraDevice::KeepStandIn(const std::shared_ptr<const std::vector<uint8_t>>& picture,
                               const VideoFormat& format) {
  if (!picture || picture->size() != format.FrameBytes()) return false;
  auto frame = std::make_shared<CameraFrame>();
  {
    std::lock_guard lock(mutex_);
    // An engine that attached meanwhile, or a reader that asked for another
    // format, makes this picture stale.
    if (stopped_ || attachedSessions_ > 0 || !(format == wanted_)) return false;
    frame->still = picture;
    frame->capacity = picture->size();
    frame->size = picture->size();
    frame->format = wanted_;
    frame->generation = generation_;
    frame->keptNs = MonotonicNs();
    frame->arrivedNs = frame->keptNs;
    frame->sequence = ++kept_;
    ++standInFrames_;
    takenBack_ = false;
    std::swap(last_, frame);
    frameKept_.notify_all();
  }
  if (FrameObserver* observer = observer_.load(std::memory_order_acquire)) {
    observer->FrameKept(index_);
  }
  return true;
}

CallAnswer CameraDevice::Query() const {
  CallAnswer answer;
  answer.event = "query";
  if (settings_.refuseQuery) {
    answer.result = kInvalidFunction;
    return answer;
  }
  VideoFormat format;
  {
    std::lock_guard lock(mutex_);
    format = wanted_;
  }
  // DriverStatus: generation, width, height, format valid, pixel format,
  // frame interval, two unused words.
  uint32_t words[8] = {settings_.generation, 0, 0, 0, 0, 0, 0, 0};
  if (settings_.reportFormat) {
    words[1] = static_cast<uint32_t>(format.width);
    words[2] = static_cast<uint32_t>(format.height);
    words[3] = 1;
    words[4] = format.pixel;
    words[5] = format.Interval();
  }
  for (int i = 0; i < 8; ++i) PutU32(answer.output + 4 * i, words[i]);
  answer.outputSize = kStatusBytes;
  return answer;
}

CallAnswer CameraDevice::Write(std::shared_ptr<CameraFrame>* frame, uint32_t size, bool shared) {
  CallAnswer answer;
  answer.event = "write";
  uint32_t words[7];
  bool kept = false;
  {
    std::lock_guard lock(mutex_);
    ++writes_;
    bytes_ += size;
    if (shared) ++sharedWrites_;
    takenBack_ = false;  // this write brings the next frame, or there is none
    if (size == wanted_.FrameBytes()) {
      (*frame)->size = size;
      (*frame)->format = wanted_;
      (*frame)->generation = generation_;
      (*frame)->keptNs = MonotonicNs();
      ++frames_;
      (*frame)->sequence = ++kept_;
      std::swap(last_, *frame);
      frameKept_.notify_all();
      kept = true;
    }
    // WriteReply: width, height, format valid, pixel format, frame interval,
    // control value, control switch. The height goes out as configured for
    // every generation.
    words[0] = static_cast<uint32_t>(wanted_.width);
    words[1] = static_cast<uint32_t>(wanted_.height);
    words[2] = 1;
    words[3] = wanted_.pixel;
    words[4] = wanted_.Interval();
    words[5] = static_cast<uint32_t>(controlValue_);
    words[6] = controlSwitch_ ? 1 : 0;
  }
  for (int i = 0; i < 7; ++i) PutU32(answer.output + 4 * i, words[i]);
  answer.outputSize = std::min(settings_.replyBytes, kReplyBytes);
  if (kept) {
    if (FrameObserver* observer = observer_.load(std::memory_order_acquire)) {
      observer->FrameKept(index_);
    }
  }
  return answer;
}

}  // namespace zelvo::devices

#include "output/VirtualCameraOutput.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "link/WireFormat.h"
#include "output/FramePump.h"
#include "output/IdleScreen.h"
#include "platform/Clock.h"
#include "trail/ErrorTrail.h"

namespace zelvo::output {
namespace {

constexpr int kFrameMutexWaitMs = 1000;

const char* const kMutexNames[4] = {
    "Local\\877A906B2F5F43268C9E6D05A19783C9", "Local\\D0FFE94BCFE84304AB2864C45D3E4F73",
    "Local\\7E6EC30702974F539FBD718F4AB67FC1", "Local\\11B7EAD53EBA4EADA85E09247EACE933"};
const char* const kEventNames[4] = {
    "Local\\86A5E7A53B494A4AB6DFCF3422E84227", "Local\\66745621CA3B44C9B2CE53E2F723DB75",
    "Local\\20C7C78A21BB4053AF929B37EA9B5B6A", "Local\\B37069356A2441CDB1C88A40072BE542"};

int NameIndex(int32_t index) {
  return index >= 0 && index <= 2 ? index : 3;
}

std::string Suffix(int32_t index) {
  return index == 0 ? std::string() : " #" + std::to_string(index + 1);
}

}  // namespace

int64_t FrameBytes(const CameraFormat& f) {
  if (f.width < 0 || f.height == INT32_MIN) return -1;
  int64_t bytes = static_cast<int64_t>(f.width) * std::llabs(static_cast<int64_t>(f.height)) *
                  (f.code == kPixelRgb24 ? 3 : 2);
  return bytes <= kFrameSlotBytes ? bytes : -1;
}

float FpsFromInterval(uint32_t interval) {
  return interval == 0 ? 30.0f : 10000000.0f / static_cast<float>(interval);
}

std::string CameraDeviceName(int32_t index) {
  return "Zelvo Webcam" + Suffix(index);
}
std::string MicrophoneDeviceName(int32_t index) {
  return "Zelvo Webcam Audio" + Suffix(index);
}
const char* FrameMutexName(int32_t index) {
  return kMutexNames[NameIndex(index)];
}
const char* FrameEventName(int32_t index) {
  return kEventNames[NameIndex(index)];
}

VirtualCameraOutput::VirtualCameraOutput(int32_t cameraIndex, DriverControlSink* sink,
                                         platform::CaptureDevices& devices, bool startPump)
    : cameraIndex_(cameraIndex), sink_(sink), devices_(devices), startPump_(startPump) {
  slotA.pixels = platform::AllocatePages(kFrameSlotBytes);
  slotB.pixels = platform::AllocatePages(kFrameSlotBytes);
}

VirtualCameraOutput::~VirtualCameraOutput() {
  Close();
}

std::unique_ptr<platform::DeviceConnection> VirtualCameraOutput::FindCaptureDevice(
    const std::string& name) {
  for (const platform::CaptureDeviceInfo& info : devices_.List()) {
    if (info.friendlyName != name) continue;
    // A matching device that cannot be opened does not end the search.
    if (auto connection = devices_.OpenDevice(info.devicePath)) return connection;
  }
  return nullptr;
}

namespace {

bool QueryCameraOn(platform::DeviceConnection& camera, int32_t index, uint32_t status[8]) {
  std::memset(status, 0, 32);
  uint8_t in[8], out[32] = {};
  link::PutU32(in, kCameraTag);
  link::PutU32(in + 4, static_cast<uint32_t>(index));
  uint32_t got = 0;
  if (!camera.Control(kQuery, in, sizeof in, out, sizeof out, &got)) return false;
  for (int i = 0; i < 8; ++i) status[i] = link::GetU32(out + 4 * i);
  return true;
}

// Looked up again at most this often while a device is missing.
constexpr double kAttachRetrySeconds = 1.0;

}  // namespace

bool VirtualCameraOutput::QueryCamera(uint32_t status[8]) {
  FinishWrite();
  if (!camera_) {
    std::memset(status, 0, 32);
    return false;
  }
  return QueryCameraOn(*camera_, cameraIndex_, status);
}

std::optional<trail::Site> VirtualCameraOutput::ConnectMicrophone(
    std::unique_ptr<platform::DeviceConnection>& microphone, uint32_t* status) {
  microphone = FindCaptureDevice(MicrophoneDeviceName(cameraIndex_));
  if (!microphone) return trail::site::kNoMicrophone;
  uint8_t in[8];
  link::PutU32(in, 1);
  link::PutU32(in + 4, static_cast<uint32_t>(cameraIndex_));
  uint32_t got = 0;
  microphone->Control(kAttach, in, 8, nullptr, 0, &got);  // result not examined

  uint8_t zero[4] = {}, statusBytes[4] = {};
  if (!microphone->Control(kQuery, zero, 4, statusBytes, 4, &got)) {
    microphone.reset();
    return trail::site::kMicrophoneSilent;
  }
  *status = link::GetU32(statusBytes);
  return std::nullopt;
}

std::optional<trail::Site> VirtualCameraOutput::ConnectCamera(
    std::unique_ptr<platform::DeviceConnection>& camera, uint32_t status[8]) {
  camera = FindCaptureDevice(CameraDeviceName(cameraIndex_));
  if (!camera) return trail::site::kNoCamera;
  uint8_t in[8];
  link::PutU32(in, kCameraTag);
  link::PutU32(in + 4, static_cast<uint32_t>(cameraIndex_));
  uint32_t got = 0;
  camera->Control(kAttach, in, 8, nullptr, 0, &got);  // result not examined
  if (!QueryCameraOn(*camera, cameraIndex_, status)) {
    camera.reset();
    return trail::site::kCameraSilent;
  }
  return std::nullopt;
}

std::optional<trail::Site> VirtualCameraOutput::AcceptCamera(const uint32_t status[8]) {
  uint32_t generation = status[0];
  earlierGeneration_.store(generation <= 2, std::memory_order_release);
  if (status[3] != 0) {
    // Taken as reported: the sign change for earlier drivers applies to replies only.
    SetFormat(FpsFromInterval(status[5]), static_cast<int32_t>(status[1]),
              static_cast<int32_t>(status[2]), status[4] != 0 ? kPixelYuy2 : kPixelRgb24);
  }
  if (generation == kCurrentGeneration || generation <= 2) return std::nullopt;
  return trail::site::kDevicesNotReady;
}

bool VirtualCameraOutput::Open() {
  frameMutex = platform::CreateNamedMutex(FrameMutexName(cameraIndex_));
  frameEvent = platform::CreateNamedEvent(FrameEventName(cameraIndex_));
  initialFormatCount_ = 1;
  initialFormats_[0] = {640, 480, 30.0f, 0};
  animation_ = LoadIdleAnimationResource();

  // The microphone is required: without it the camera is never opened.
  if (cameraIndex_ > 3 || cameraIndex_ < 0) {
    trail::Record(trail::site::kNoMicrophone);
    return false;
  }
  uint32_t micStatus = 0;
  {
    std::lock_guard<std::mutex> lock(microphoneLock_);
    if (auto site = ConnectMicrophone(microphone_, &micStatus)) {
      trail::Record(*site);
      return false;
    }
  }
  uint32_t status[8];
  if (auto site = ConnectCamera(camera_, status)) {
    trail::Record(*site);
    return false;
  }
  bool accepted = !AcceptCamera(status);
  if (accepted) UseFrameArea(ShareFrames(*camera_));
  toldModes_.clear();  // a new connection offers the service's default
  takeBack_ = true;
  if (micStatus == 1 && accepted) {
    running.store(true, std::memory_order_release);
    if (startPump_) {
      pump_ = std::make_unique<FramePump>(*this, animation_.get());
      if (!pump_->Start()) {
        // No thread to be had: the camera cannot be fed.
        running.store(false, std::memory_order_release);
        pump_.reset();
        return false;
      }
    }
    return true;
  }
  trail::Record(trail::site::kDevicesNotReady);
  return false;
}

void VirtualCameraOutput::WriteAudio(const int16_t* samples, int32_t bytes) {
  std::lock_guard<std::mutex> lock(microphoneLock_);
  audio_.WriteAudio(microphone_.get(), samples, bytes);
}

void VirtualCameraOutput::SetOfferedModes(std::vector<OfferedMode> modes) {
  if (modes.size() > kMaxOfferedModes) modes.resize(kMaxOfferedModes);
  std::lock_guard<std::mutex> lock(offeredLock_);
  offered_ = std::move(modes);
}

void VirtualCameraOutput::OfferModes() {
  if (!camera_ || earlierGeneration_.load(std::memory_order_acquire)) return;
  std::vector<OfferedMode> modes;
  if (streaming.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(offeredLock_);
    modes = offered_;
  }
  if (modes == toldModes_) return;
  FinishWrite();
  std::vector<uint8_t> in(12 + 12 * modes.size());
  link::PutU32(in.data(), kCameraTag);
  link::PutU32(in.data() + 4, static_cast<uint32_t>(cameraIndex_));
  link::PutU32(in.data() + 8, static_cast<uint32_t>(modes.size()));
  for (size_t i = 0; i < modes.size(); ++i) {
    uint8_t* r = in.data() + 12 + 12 * i;
    link::PutU32(r, modes[i].width);
    link::PutU32(r + 4, modes[i].height);
    link::PutF32(r + 8, modes[i].fps);
  }
  // A service that refuses it (an older one) is not asked again on this
  // connection: it offers what it always offers, and frames still flow.
  camera_->ServiceControl(kSetModes, in.data(), static_cast<uint32_t>(in.size()));
  toldModes_ = std::move(modes);
}

bool VirtualCameraOutput::KeepDevicesAttached() {
  // The last pass's write is answered by now, unless the device stopped
  // answering, which this finds out.
  FinishWrite();
  bool cameraGone = !camera_ || camera_->Broken();
  bool microphoneGone = false;
  std::unique_ptr<platform::DeviceConnection> dropped;
  {
    // A microphone in use by a write is not looked at: a write that fails
    // leaves it broken, and the next pass finds it so.
    std::unique_lock<std::mutex> lock(microphoneLock_, std::try_to_lock);
    if (lock.owns_lock()) {
      microphoneGone = !microphone_ || microphone_->Broken();
      if (microphoneGone) dropped = std::move(microphone_);
    } else {
      microphoneGone = !microphone_;  // only the pump swaps it, so this read is stable
    }
  }
  dropped.reset();  // closing a broken connection sends nothing
  if (cameraGone) {
    UseFrameArea(nullptr);  // its service reads no more of it
    camera_.reset();
  }
  if (!cameraGone && !microphoneGone) return false;

  // No new look-up once Close has begun: it would only hold up the join.
  if (!running.load(std::memory_order_acquire)) return false;
  double now = platform::MonotonicSeconds();
  if (now < nextAttachAttempt_) return false;
  std::optional<trail::Site> site;
  if (microphoneGone) {
    std::unique_ptr<platform::DeviceConnection> fresh;
    uint32_t micStatus = 0;
    site = ConnectMicrophone(fresh, &micStatus);
    if (!site && micStatus != 1) site = trail::site::kDevicesNotReady;
    if (!site) {
      std::lock_guard<std::mutex> lock(microphoneLock_);
      microphone_ = std::move(fresh);
    }
  }
  // Each step may wait for one call's time-out; Close does not wait for more.
  if (!site && cameraGone && running.load(std::memory_order_acquire)) {
    std::unique_ptr<platform::DeviceConnection> fresh;
    uint32_t status[8];
    site = ConnectCamera(fresh, status);
    if (!site) site = AcceptCamera(status);
    if (!site) {
      camera_ = std::move(fresh);
      // A fresh area: a service that only stopped answering may still read the old one.
      UseFrameArea(ShareFrames(*camera_));
      toldModes_.clear();
      takeBack_ = true;
    }
  }
  // After the look-up: a device that keeps timing out costs this thread at
  // most one call's time-out in every retry interval.
  nextAttachAttempt_ = platform::MonotonicSeconds() + kAttachRetrySeconds;
  if (site) {
    if (!outageRecorded_) trail::Record(*site);
    outageRecorded_ = true;
    return false;
  }
  outageRecorded_ = false;
  return true;
}

void VirtualCameraOutput::Close() {
  running.store(false, std::memory_order_release);
  pump_.reset();  // joins: nothing below is used by the pump any more
  FinishWrite();
  UseFrameArea(nullptr);
  uint32_t got = 0;
  if (camera_) {
    uint8_t in[8];
    link::PutU32(in, kCameraTag);
    link::PutU32(in + 4, static_cast<uint32_t>(cameraIndex_));
    camera_->Control(kDetach, in, 8, nullptr, 0, &got);
    camera_.reset();
  }
  std::lock_guard<std::mutex> lock(microphoneLock_);
  if (microphone_) {
    microphone_->Control(kDetach, nullptr, 0, nullptr, 0, &got);
    microphone_.reset();
  }
  frameMutex.reset();
  frameEvent.reset();
  animation_.reset();
  surface_.reset();
}

std::shared_ptr<SharedFrames> VirtualCameraOutput::ShareFrames(platform::DeviceConnection& camera) {
  // Earlier drivers predate shared frames.
  if (earlierGeneration_.load(std::memory_order_acquire)) return nullptr;
  auto area = std::make_shared<SharedFrames>();
  area->memory = platform::CreateSharedMemory(size_t{kSharedSlots} * kSharedSlotBytes);
  if (!area->memory) return nullptr;
  uint8_t in[16];
  link::PutU32(in, kCameraTag);
  link::PutU32(in + 4, static_cast<uint32_t>(cameraIndex_));
  link::PutU32(in + 8, static_cast<uint32_t>(kSharedSlots));
  link::PutU32(in + 12, kSharedSlotBytes);
  uint32_t got = 0;
  uint8_t features[4] = {};
  // A service that does not take it (an older one answers 1) gets the frames in the calls.
  if (!camera.ControlSharing(*area->memory, kShareFrames, in, sizeof in, features, sizeof features,
                             &got)) {
    return nullptr;
  }
  area->features = got == sizeof features ? link::GetU32(features) : 0;
  return area;
}

void VirtualCameraOutput::UseFrameArea(std::shared_ptr<SharedFrames> area) {
  std::shared_ptr<SharedFrames> old;
  {
    std::lock_guard<std::mutex> lock(sharedLock_);
    old = std::move(sharedFrames_);
    sharedFrames_ = std::move(area);
  }
  // `old` is unmapped here unless a frame slot still holds a frame in it.
}

uint32_t VirtualCameraOutput::RestSlots() {
  FinishWrite();  // its answer says what the service still keeps
  std::shared_ptr<SharedFrames> area;
  uint32_t resting = 0;
  const double now = platform::MonotonicSeconds();
  {
    std::lock_guard<std::mutex> lock(sharedLock_);
    if (!sharedFrames_) return 0;
    area = sharedFrames_;
    const uint32_t busy = area->claimed | area->held;
    for (int32_t k = 0; k < kSharedSlots; ++k) {
      const uint32_t bit = 1u << k;
      if ((area->resident & bit) != 0 && (busy & bit) == 0 &&
          now - area->usedAt[k] >= kSlotRestSeconds) {
        resting |= bit;
        area->claimed |= bit;  // nobody fills it while its pages go
      }
    }
  }
  if (resting == 0) return 0;
  for (int32_t k = 0; k < kSharedSlots; ++k) {
    if ((resting & (1u << k)) != 0) {
      area->memory->Discard(static_cast<size_t>(k) * kSharedSlotBytes, kSharedSlotBytes);
    }
  }
  std::lock_guard<std::mutex> lock(sharedLock_);
  for (int32_t k = 0; k < kSharedSlots; ++k) {
    const uint32_t bit = 1u << k;
    if ((resting & bit) == 0) continue;
    area->claimed &= ~bit;
    area->resident &= ~bit;
    area->holds[k] = IdleFrameTag{};  // zeros now
  }
  return resting;
}

uint32_t VirtualCameraOutput::ResidentSlots() const {
  std::lock_guard<std::mutex> lock(sharedLock_);
  return sharedFrames_ ? sharedFrames_->resident : 0;
}

bool VirtualCameraOutput::SharingFrames() const {
  std::lock_guard<std::mutex> lock(sharedLock_);
  return sharedFrames_ != nullptr;
}

int32_t VirtualCameraOutput::ClaimSharedSlot(std::shared_ptr<SharedFrames>* area,
                                             const IdleFrameTag* want, IdleFrameTag* was) {
  std::lock_guard<std::mutex> lock(sharedLock_);
  area->reset();
  if (!sharedFrames_) return -1;
  uint32_t busy = sharedFrames_->claimed | sharedFrames_->held;
  int32_t best = -1, bestScore = -1;
  for (int32_t k = 0; k < kSharedSlots; ++k) {
    if ((busy & (1u << k)) != 0) continue;
    const IdleFrameTag& holds = sharedFrames_->holds[k];
    int score = 0;
    if (want != nullptr && want->generation != 0 && holds.generation == want->generation) {
      score = holds.frame == want->frame ? 2 : 1;
    }
    if (score > bestScore) {
      best = k;
      bestScore = score;
    }
    if (want == nullptr || score == 2) break;
  }
  if (best < 0) return -1;
  if (was != nullptr) *was = sharedFrames_->holds[best];
  sharedFrames_->holds[best] = IdleFrameTag{};
  sharedFrames_->claimed |= 1u << best;
  sharedFrames_->resident |= 1u << best;
  sharedFrames_->usedAt[best] = platform::MonotonicSeconds();
  *area = sharedFrames_;
  return best;
}

uint8_t* VirtualCameraOutput::TakeFrameDestination(FrameSlot& slot) {
  if (slot.area) {
    // A frame left in the slot without being written (the slot was freed
    // some other way): its claim goes.
    std::lock_guard<std::mutex> lock(sharedLock_);
    slot.area->claimed &= ~(1u << slot.shared);
  }
  slot.area.reset();
  slot.shared = ClaimSharedSlot(&slot.area);
  return slot.Data();
}

void VirtualCameraOutput::WriteFrameSlot(FrameSlot& slot) {
  FinishWrite();
  std::shared_ptr<SharedFrames> area = std::move(slot.area);
  int32_t k = slot.shared;
  slot.area.reset();
  slot.shared = -1;
  if (!area) {
    WriteFrame(slot.pixels.get(), slot.size);
    return;
  }
  bool current = false;
  {
    std::lock_guard<std::mutex> lock(sharedLock_);
    current = area == sharedFrames_;
  }
  if (current && camera_) {
    WriteShared(area, k, slot.size);
    return;
  }
  // The area went with its connection: the bytes go the other way.
  WriteFrame(area->Slot(k), slot.size);
  std::lock_guard<std::mutex> lock(sharedLock_);
  area->claimed &= ~(1u << k);
}

void VirtualCameraOutput::WriteShared(const std::shared_ptr<SharedFrames>& area, int32_t k,
                                      int32_t size, uint64_t picture) {
  FinishWrite();
  uint8_t in[16];
  link::PutU32(in, static_cast<uint32_t>(k));
  link::PutU32(in + 4, static_cast<uint32_t>(size));
  link::PutU32(in + 8, static_cast<uint32_t>(picture));
  link::PutU32(in + 12, static_cast<uint32_t>(picture >> 32));
  const uint32_t inSize = picture != 0 && (area->features & kFramesTakePictureIds) != 0 ? 16 : 8;
  // The answer is taken at the next pass (FinishWrite): the pump sleeps
  // until then anyway, and so is not woken once more for it. The slot stays
  // claimed until then.
  if (camera_->BeginCall(kWriteSlot + 4u * static_cast<uint32_t>(cameraIndex_), in, inSize,
                         kSlotReplyBytes, platform::DeviceCallDeadline())) {
    begunArea_ = area;
    begunSlot_ = k;
    return;
  }
  SettleWrite(area, k, false, nullptr, 0);
}

void VirtualCameraOutput::FinishWrite() {
  if (!begunArea_) return;
  std::shared_ptr<SharedFrames> area = std::move(begunArea_);
  const int32_t k = begunSlot_;
  begunArea_.reset();
  begunSlot_ = -1;
  uint8_t reply[kSlotReplyBytes] = {};
  uint32_t got = 0;
  const bool ok = camera_ && camera_->FinishCall(reply, sizeof reply, &got);
  SettleWrite(area, k, ok, reply, got);
}

void VirtualCameraOutput::SettleWrite(const std::shared_ptr<SharedFrames>& area, int32_t k, bool ok,
                                      const uint8_t* reply, uint32_t got) {
  // A refused write left the slot alone; one that broke off may have been
  // taken, and a reply without the last word does not say what was kept.
  bool unknown = ok ? got < kSlotReplyBytes : (!camera_ || camera_->Broken());
  {
    std::lock_guard<std::mutex> lock(sharedLock_);
    area->claimed &= ~(1u << k);
    if (unknown) {
      area->held |= 1u << k;
      area->holds[k] = IdleFrameTag{};  // what the service did with it is not known
      if (area->last == k) area->last = -1;
    } else if (ok) {
      area->held = link::GetU32(reply + 28) & ((1u << kSharedSlots) - 1);
      area->last = (area->held & (1u << k)) != 0 ? k : -1;
    }
  }
  if (ok) ApplyReply(reply, got);
}

void VirtualCameraOutput::WriteFrame(const uint8_t* data, int32_t size) {
  FinishWrite();
  if (!camera_) return;
  if (size >= 0 && size <= kFrameSlotBytes) {
    std::shared_ptr<SharedFrames> area;
    int32_t k = ClaimSharedSlot(&area);
    if (k >= 0) {
      std::memcpy(area->Slot(k), data, static_cast<size_t>(size));
      WriteShared(area, k, size);
      return;
    }
  }
  WriteInCall(data, size);
}

void VirtualCameraOutput::WriteIdleFrame(const IdlePicture& picture) {
  FinishWrite();
  if (!camera_) return;
  const int32_t size = picture.Bytes();
  if (size <= 0 || size > kFrameSlotBytes) return;
  const IdleFrameTag tag = picture.Tag();
  const bool tagged = tag.generation != 0 && tag.bandOffset <= static_cast<size_t>(size) &&
                      tag.bandBytes <= static_cast<size_t>(size) - tag.bandOffset;
  // Its id for a service that takes ids: the generation and the animation
  // frame name its bytes.
  const uint64_t id =
      tagged && tag.frame >= -1 && tag.frame < 4095 && tag.generation < (uint64_t{1} << 50)
          ? tag.generation * 4096 + static_cast<uint64_t>(tag.frame + 1)
          : 0;
  std::shared_ptr<SharedFrames> area;
  int32_t again = -1;
  {
    // A slot the service still holds with this very picture is named again:
    // it cannot have changed, and the service reads nothing.
    std::lock_guard<std::mutex> lock(sharedLock_);
    if (id != 0 && sharedFrames_ && (sharedFrames_->features & kFramesTakePictureIds) != 0) {
      for (int32_t s = 0; s < kSharedSlots && again < 0; ++s) {
        const IdleFrameTag& holds = sharedFrames_->holds[s];
        if ((sharedFrames_->held & ~sharedFrames_->claimed & (1u << s)) != 0 &&
            holds.generation == tag.generation && holds.frame == tag.frame) {
          again = s;
          sharedFrames_->claimed |= 1u << s;
          area = sharedFrames_;
        }
      }
    }
  }
  if (again >= 0) {
    std::vector<uint8_t>().swap(idleInCall_);
    WriteShared(area, again, size, id);
    return;
  }
  IdleFrameTag was;
  int32_t k = TakeBackLastSlot(&area, &was);
  if (k < 0) k = ClaimSharedSlot(&area, tagged ? &tag : nullptr, &was);
  if (k < 0) {
    // No slot: the picture travels in the call, from a buffer kept for as
    // long as pictures go this way.
    idleInCall_.resize(static_cast<size_t>(size));
    picture.WriteWhole(idleInCall_.data());
    WriteInCall(idleInCall_.data(), size);
    return;
  }
  std::vector<uint8_t>().swap(idleInCall_);
  uint8_t* slot = area->Slot(k);
  if (!tagged || was.generation != tag.generation) {
    picture.WriteWhole(slot);
  } else if (was.frame != tag.frame) {
    picture.WriteBand(slot);
  }
  {
    std::lock_guard<std::mutex> lock(sharedLock_);
    area->holds[k] = tagged ? tag : IdleFrameTag{};
  }
  WriteShared(area, k, size, id);
}

int32_t VirtualCameraOutput::TakeBackLastSlot(std::shared_ptr<SharedFrames>* area,
                                              IdleFrameTag* was) {
  area->reset();
  if (!takeBack_ || !camera_) return -1;
  int32_t k = -1;
  {
    std::lock_guard<std::mutex> lock(sharedLock_);
    if (!sharedFrames_ || sharedFrames_->last < 0) return -1;
    k = sharedFrames_->last;
    const uint32_t bit = 1u << k;
    if ((sharedFrames_->claimed & bit) != 0 || (sharedFrames_->held & bit) == 0) return -1;
    sharedFrames_->claimed |= bit;  // no frame slot takes it meanwhile
    *area = sharedFrames_;
  }
  uint8_t in[12];
  link::PutU32(in, kCameraTag);
  link::PutU32(in + 4, static_cast<uint32_t>(cameraIndex_));
  link::PutU32(in + 8, static_cast<uint32_t>(k));
  uint8_t out[4] = {};
  uint32_t got = 0;
  const bool ok = camera_->ServiceControl(kTakeBackSlot, in, sizeof in, out, sizeof out, &got);
  const bool given = ok && got >= 4 && link::GetU32(out) == 1;
  // A service that refuses the call (an older one) is not asked again on
  // this connection; one that broke is found out by the next pass.
  if (!ok) takeBack_ = false;
  std::lock_guard<std::mutex> lock(sharedLock_);
  const uint32_t bit = 1u << k;
  if (!given) {
    (*area)->claimed &= ~bit;
    area->reset();
    return -1;
  }
  (*area)->held &= ~bit;
  (*area)->last = -1;
  (*area)->usedAt[k] = platform::MonotonicSeconds();
  *was = (*area)->holds[k];
  (*area)->holds[k] = IdleFrameTag{};
  return k;
}

void VirtualCameraOutput::WriteInCall(const uint8_t* data, int32_t size) {
  FinishWrite();
  bool earlier = earlierGeneration_.load(std::memory_order_acquire);
  uint32_t code = earlier ? kWrite : kWrite + 4u * static_cast<uint32_t>(cameraIndex_);
  uint8_t reply[28] = {};
  uint32_t got = 0;
  if (!camera_->Control(code, data, static_cast<uint32_t>(size), reply, sizeof reply, &got)) {
    return;
  }
  ApplyReply(reply, got);
}

void VirtualCameraOutput::ApplyReply(const uint8_t* reply, uint32_t got) {
  bool earlier = earlierGeneration_.load(std::memory_order_acquire);
  if (got == 0 || link::GetU32(reply + 8) == 0) return;
  uint32_t interval = link::GetU32(reply + 16);
  float fps = FpsFromInterval(interval);
  int32_t pixel = link::GetU32(reply + 12) != 0 ? kPixelYuy2 : kPixelRgb24;
  int32_t width = link::GetI32(reply);
  int32_t height = link::GetI32(reply + 4);
  if (earlier && pixel == kPixelRgb24) height = -height;
  CameraFormat now = CurrentFormat();
  if (width != now.width || height != now.height || pixel != now.code ||
      std::fabs(fps - now.fps) > 0.5f) {
    SetFormat(fps, width, height, pixel);
  }
  if (got < 28) return;
  int32_t value = link::GetI32(reply + 20);
  if (value != lastControlValue_) {
    lastControlValue_ = value;
    if (sink_ != nullptr) sink_->ControlValueChanged(value);
  }
  bool on = link::GetU32(reply + 24) != 0;
  if (on != lastControlSwitch_) {
    lastControlSwitch_ = on;
    if (sink_ != nullptr) sink_->ControlSwitchChanged(on);
  }
}

void VirtualCameraOutput::SetFormat(float fps, int32_t width, int32_t height, int32_t code) {
  CameraFormat next{width, height, fps, code};
  // A frame of this format could never be converted into a slot.
  if (FrameBytes(next) < 0) return;
  if (!frameMutex || !frameMutex->Lock(kFrameMutexWaitMs)) {
    trail::Record(trail::site::kFormatFrameLock);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(formatLock_);
    format_ = next;
  }
  frameMutex->Unlock();
  surface_.reset();  // the next DrawingSurface makes one of the new format
}

platform::Canvas* VirtualCameraOutput::DrawingSurface() {
  if (!surface_) {
    // RGB24 surfaces share the row order of the frames; YUY2 ones are stored
    // bottom row first and flipped while converting.
    const CameraFormat f = CurrentFormat();
    surface_ = platform::CreateCanvas(f.width, f.code == kPixelRgb24 ? -f.height : f.height);
  }
  return surface_.get();
}

CameraFormat VirtualCameraOutput::CurrentFormat() const {
  std::lock_guard<std::mutex> lock(formatLock_);
  return format_;
}

}  // namespace zelvo::output

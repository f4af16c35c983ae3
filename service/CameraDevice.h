// One virtual camera: the format its readers want, the driver control value
// and switch, counters, and the last frame written, kept for readers. Any
// number of connections may use it at once, each through its own session.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "DeviceSession.h"
#include "DeviceWatcher.h"
#include "VideoFormat.h"
#include "platform/SharedMemory.h"

namespace zelvo::devices {

struct CameraSettings {
  uint32_t generation = 100;  // DriverStatus word 0
  bool refuseQuery = false;   // Query answers result 1
  bool reportFormat = true;   // false: DriverStatus word 3 (and the format words) 0
  VideoFormat format;         // wanted until a reader asks for another
  uint32_t replyBytes = 28;   // a Write answers at most this much of its reply
  bool shareFrames = true;    // false: ShareFrames is refused as an older service refuses it
  bool takeModes = true;      // false: SetModes is refused as an older service refuses it
  bool takeBack = true;       // false: TakeBackSlot is refused as an older service refuses it
};

// A frame area an engine shares with one camera connection, mapped
// read-only. Kept mapped by the connection and by every frame kept from it.
struct FrameArea {
  std::unique_ptr<platform::SharedMemory> memory;
  uint32_t slots = 0;
  uint32_t slotBytes = 0;
  // Bit k: a frame in slot k is still kept (the camera's last frame, or one
  // a reader holds). Set by the connection's thread when a write names the
  // slot, cleared (release) by whichever thread lets the frame go.
  std::atomic<uint32_t> held{0};
  const uint8_t* Slot(uint32_t k) const {
    return memory->Data() + static_cast<size_t>(k) * slotBytes;
  }
};

// A frame as written, with the format it matched.
struct CameraFrame {
  CameraFrame() = default;
  // A frame in a shared slot: its slot is free for the engine again.
  ~CameraFrame() {
    if (area) area->held.fetch_and(~(1u << slot), std::memory_order_release);
  }
  CameraFrame(const CameraFrame&) = delete;
  CameraFrame& operator=(const CameraFrame&) = delete;
  const uint8_t* Data() const {
    return area ? area->Slot(slot) : still ? still->data() : bytes.get();
  }

  std::unique_ptr<uint8_t[]> bytes;  // a frame that came in its call
  // A picture of the service's own, shared by every frame that shows it.
  std::shared_ptr<const std::vector<uint8_t>> still;
  // A frame named by its slot: read where the engine wrote it.
  std::shared_ptr<FrameArea> area;
  uint32_t slot = 0;
  size_t capacity = 0;
  size_t size = 0;
  VideoFormat format;
  uint64_t sequence = 0;    // 1 for the first frame kept
  uint64_t generation = 0;  // the format generation it was kept under
  // CLOCK_MONOTONIC nanoseconds: when its Write call began to arrive (the
  // request's header was read) and when it was kept.
  int64_t arrivedNs = 0;
  int64_t keptNs = 0;
  // Readers handed this frame by WaitForFrame that still hold it: raised
  // under the camera's mutex while the frame is the last one, lowered
  // (release) when a reader lets go. A session reuses the buffer only once it
  // reads 0 (acquire), so a reader's last look at the bytes comes before the
  // next frame is read into them.
  mutable std::atomic<int> readers{0};
};

// A size and rate the camera offers its readers.
struct CameraMode {
  int32_t width = 0;
  int32_t height = 0;
  double fps = 30.0;
  friend bool operator==(const CameraMode&, const CameraMode&) = default;
};

struct CameraStatus {
  bool attached = false;  // an engine is attached
  bool standIn = false;   // the service's own picture is what readers get now
  VideoFormat format;
  uint64_t generation = 1;              // raised each time the wanted format changes
  uint64_t writes = 0;                  // Write calls answered
  uint64_t frames = 0;                  // of those, the ones of the wanted size, kept
  uint64_t bytes = 0;                   // frame bytes of every Write call
  uint64_t sharedWrites = 0;            // of the writes, those that named a shared slot
  uint64_t standInFrames = 0;           // pictures of the service's own kept
  std::vector<CameraMode> engineModes;  // what the engine said it offers; empty: the default
  int32_t controlValue = 0;
  bool controlSwitch = false;
};

// Told of every frame a camera keeps, on the writing connection's thread,
// with no lock of the camera's held. Must not block.
class FrameObserver {
 public:
  virtual ~FrameObserver() = default;
  virtual void FrameKept(int camera) = 0;
};

class CameraDevice {
 public:
  // Outputs may each hold this many wants of a camera (one per reader).
  static constexpr int kWantSlots = 4;

  CameraDevice(int index, const CameraSettings& settings);
  int Index() const { return index_; }

  // A new connection's session. Any thread.
  std::unique_ptr<DeviceSession> OpenSession();

  // A program reading through the control socket wants this format (what
  // `set-format` sends). Any thread.
  void SetWantedFormat(const VideoFormat& format);
  // What reader `slot` of an output wants, nullopt once it stops reading.
  // The camera reports (in Query and every WriteReply) the largest format
  // any reader wants; with none, the last one wanted. Every change of the
  // reported format starts a new format generation. Any thread.
  void SetOutputWant(int slot, const std::optional<VideoFormat>& format);
  // Told of every frame kept from now on; null for none. Set before the
  // service serves connections, cleared after the last one ended.
  void SetObserver(FrameObserver* observer) {
    observer_.store(observer, std::memory_order_release);
  }
  // Words 5 and 6 of every WriteReply from now on. Any thread.
  void SetControl(int32_t value, bool on);
  CameraStatus Status() const;
  // The bytes of a frame of the largest size the camera has reported, in
  // RGB24 with rows padded as a DIB's may be: no frame written to it is
  // larger. Any thread.
  uint64_t LargestFrameBytes() const;

  // Told of engines attaching and detaching, of changes in what readers
  // want and of the modes offered. Any thread.
  void AddWatcher(DeviceWatcher* watcher) { watchers_.Add(watcher); }
  void RemoveWatcher(DeviceWatcher* watcher) { watchers_.Remove(watcher); }
  // Whether an engine is attached now. Any thread.
  bool EngineAttached() const;

  // The modes the camera offers: those its engine named while a phone is
  // linked, the default set otherwise. Any thread.
  std::vector<CameraMode> Modes() const;
  // Up to 1920 x 1080, at 30 frames a second.
  static const std::vector<CameraMode>& DefaultModes();
  // The most modes an engine may name.
  static constexpr uint32_t kMaxModes = 64;

  // While no engine feeds the camera and someone reads it (an output wants
  // a format, or a reader waits in WaitForFrame), the camera shows a picture
  // the service draws itself, kept like an engine's frames at the wanted
  // rate. What that picture must be now; nullopt while none is needed.
  // Any thread.
  std::optional<VideoFormat> StandInWanted() const;
  // Keeps `picture` (of `format`) as the last frame, if a picture of that
  // format is still what StandInWanted asks for. True when it was kept.
  // Any thread.
  bool KeepStandIn(const std::shared_ptr<const std::vector<uint8_t>>& picture,
                   const VideoFormat& format);
  // Waits until `count` more frames have been kept (count 0: the last one, if
  // any, at once), at most `timeout`. Null when none came or Stop was called.
  // The frame stays as it is for as long as the caller holds it. Any thread.
  std::shared_ptr<const CameraFrame> WaitForFrame(uint32_t count,
                                                  std::chrono::milliseconds timeout);
  // Wakes every waiter for good; the service is ending. Any thread.
  void Stop();

 private:
  friend class CameraSession;
  // The reply to a Write of `size` bytes whose bytes are in `*frame` (in a
  // shared slot when `shared`). When the size matches the wanted format,
  // `*frame` becomes the last frame and the previous last frame is handed
  // back in its place.
  CallAnswer Write(std::shared_ptr<CameraFrame>* frame, uint32_t size, bool shared);
  CallAnswer Query() const;
  // Lets go of the last frame when it is slot `slot` of `area` and nobody
  // but the camera holds it; readers asking for the last frame then wait
  // for the next one. True when it did. Connection threads.
  bool TakeBack(const FrameArea* area, uint32_t slot);
  // The connection that took a slot back ends without writing it again.
  void EndTakeBack();
  void Attached(int change);
  // The modes an engine named (empty: none). Connection threads.
  void SetEngineModes(const std::vector<CameraMode>& modes);
  // Recomputes wanted_ from the wants. Caller holds mutex_.
  void UpdateWantedLocked();
  static uint64_t LargestFrameOf(const VideoFormat& format);

  const int index_;
  const CameraSettings settings_;

  mutable std::mutex mutex_;
  std::condition_variable frameKept_;  // notified under mutex_ when last_ changes or on Stop
  // All guarded by mutex_:
  VideoFormat wanted_;                      // what the camera reports
  uint64_t generation_ = 1;                 // of wanted_
  std::optional<VideoFormat> controlWant_;  // the last set-format
  std::optional<VideoFormat> outputWants_[kWantSlots];
  VideoFormat lastWant_;  // the most recent want of anyone
  int32_t controlValue_ = 0;
  bool controlSwitch_ = false;
  int attachedSessions_ = 0;
  uint64_t writes_ = 0, frames_ = 0, bytes_ = 0, sharedWrites_ = 0;
  uint64_t kept_ = 0;           // frames kept of either kind: the last one's sequence
  uint64_t standInFrames_ = 0;  // of those, the service's own pictures
  int waiters_ = 0;             // readers in WaitForFrame waiting for a new frame
  std::vector<CameraMode> engineModes_;
  std::shared_ptr<CameraFrame> last_;  // never written again once here: readers share it
  // The last frame's slot was given back to its engine and is being written
  // again: until the next frame, a reader asking for the last one waits.
  bool takenBack_ = false;
  bool stopped_ = false;
  uint64_t largestFrameBytes_ = 0;                 // of any format reported so far
  std::atomic<FrameObserver*> observer_{nullptr};  // release by SetObserver, acquire by Write
  WatcherList watchers_;
};

}  // namespace zelvo::devices

// An engine's link to its virtual camera and virtual microphone: finds the two
// devices by friendly name, attaches, learns the format the camera's readers
// want, and carries frames (and sound) to them one control call each.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "output/AudioWriter.h"
#include "output/DriverControlSink.h"
#include "platform/Canvas.h"
#include "platform/CaptureDevices.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/PageMemory.h"
#include "platform/SharedMemory.h"
#include "trail/TrailSites.h"

namespace zelvo::output {

class FramePump;
struct IdleAnimation;

// Room for one 3840 x 2160 frame at three bytes per pixel, with a little spare.
inline constexpr int32_t kFrameSlotBytes = 24883232;

// Control codes of the two drivers.
inline constexpr uint32_t kAttach = 0x222000;
inline constexpr uint32_t kDetach = 0x222004;
inline constexpr uint32_t kQuery = 0x222008;
inline constexpr uint32_t kWrite = 0x222010;
// Frames through shared memory: ShareFrames hands the device service the
// frame area ({100, index, slot count, slot bytes} and the area's memory);
// WriteSlot (+ 4 x index) names a slot and a size ({slot, size}) instead of
// carrying the bytes, and its reply is a WriteReply followed by one word: the
// slots the service still reads from (bit k for slot k).
inline constexpr uint32_t kShareFrames = 0x22200C;
inline constexpr uint32_t kWriteSlot = 0x222020;
// The device service's own call: the modes the camera can offer its readers
// while a phone is linked ({100, index, count, count x {width, height, fps as
// float32}}; count 0: no phone). A service that does not know it refuses it,
// and the camera then offers what that service always offers.
inline constexpr uint32_t kSetModes = 0x222030;
// The device service's own call: {100, index, slot} asks for a slot back
// that the engine named last and the camera keeps as its last frame, so that
// the next picture can be written into it rather than into another slot.
// The answer word is 1 when the service let go of it (no reader holds it;
// until the next write, its readers wait for that write), 0 when it did not.
// A service that does not know it refuses it, and each picture then goes
// into another free slot.
inline constexpr uint32_t kTakeBackSlot = 0x222034;
inline constexpr uint32_t kCameraTag = 100;  // first input word of camera calls
inline constexpr uint32_t kCurrentGeneration = 100;

inline constexpr int32_t kPixelRgb24 = 0;  // B, G, R per pixel; height sign = row order
inline constexpr int32_t kPixelYuy2 = 1;   // Y0 U Y1 V per pixel pair; top row first

// A size and rate the camera can offer its readers.
struct OfferedMode {
  uint32_t width = 0;
  uint32_t height = 0;
  float fps = 0.0f;
  friend bool operator==(const OfferedMode&, const OfferedMode&) = default;
};
// The most modes one call names.
inline constexpr size_t kMaxOfferedModes = 64;

struct CameraFormat {
  int32_t width = 640;
  int32_t height = 480;  // RGB24: negative means bottom row first
  float fps = 30.0f;
  int32_t code = kPixelRgb24;
};

// The frame area: this many slots, each room for the largest frame and the
// few bytes a converter reads past a frame's end, rounded to whole pages.
// Four: the engine fills one while the service may still read the last one
// or two it named (each reply says which), so a free slot is at hand
// without waiting; each slot is about 24 MB, so more would only cost memory.
inline constexpr int32_t kSharedSlots = 4;
// A slot write's reply: the 28-byte WriteReply and the mask of slots kept.
inline constexpr uint32_t kSlotReplyBytes = 32;
// What a service that knows more answers ShareFrames with (4 bytes, asked
// for; an older service answers none): bit 0, a WriteSlot may carry a
// picture id ({slot, size, id low, id high}; two writes with one id show the
// same bytes), and a slot it holds may be named again with the id it holds.
inline constexpr uint32_t kFramesTakePictureIds = 1;
inline constexpr uint32_t kSharedSlotBytes = (kFrameSlotBytes + 64 + 4095) / 4096 * 4096;
// How long a slot is left unused before its memory is given back: long
// beside a frame interval, so that the slots a stream keeps using stay, and
// a page fault per page is paid again only after a pause.
inline constexpr double kSlotRestSeconds = 1.0;

// What an idle picture is, so that a shared slot already holding it (or
// another frame of the same animation and format) is not filled whole again.
// Frames of one generation differ only in the bytes [bandOffset,
// bandOffset + bandBytes); a generation is never given to two formats.
struct IdleFrameTag {
  uint64_t generation = 0;  // 0: not an idle picture
  int32_t frame = -1;       // the animation frame shown
  size_t bandOffset = 0, bandBytes = 0;
};

// An idle picture that is written where it goes instead of being kept
// whole (IdleFrameCache). Frame pump thread.
class IdlePicture {
 public:
  // Its bytes; 0 when there is no picture.
  virtual int32_t Bytes() const = 0;
  // What it is: its generation, animation frame and band.
  virtual IdleFrameTag Tag() const = 0;
  // Writes all Bytes() bytes of it into `out`.
  virtual void WriteWhole(uint8_t* out) const = 0;
  // Turns a picture of the same generation in `out` into this one: writes
  // no byte outside the tag's band.
  virtual void WriteBand(uint8_t* out) const = 0;

 protected:
  ~IdlePicture() = default;
};

// One frame area shared with a camera connection's device service. Made for
// each connection that takes it and dropped with the connection; frames
// still in it when it goes keep it mapped until they are written.
struct SharedFrames {
  std::unique_ptr<platform::SharedMemory> memory;
  // Guarded by VirtualCameraOutput's sharedLock_:
  uint32_t claimed = 0;  // slots a frame slot or a write of the pump fills
  uint32_t held = 0;     // slots the service may still read
  // The idle picture each slot holds (generation 0: anything else, or not
  // known). The service maps the area read only, so only our writes change it.
  IdleFrameTag holds[kSharedSlots];
  // Also under sharedLock_: the slot written last whose reply said the
  // service keeps it (its last frame, which may be asked back), -1 for none;
  // the slots that may hold pages (written since they were last given back
  // to the system), and when each was last claimed (MonotonicSeconds).
  int32_t last = -1;
  uint32_t resident = 0;
  double usedAt[kSharedSlots] = {};
  // What the service said it takes beyond {slot, size} (kFramesTakePictureIds);
  // set when the area is made, before any other thread sees it, then only read.
  uint32_t features = 0;
  uint8_t* Slot(int32_t k) const {
    return memory->Data() + static_cast<size_t>(k) * kSharedSlotBytes;
  }
};

// Bytes of one frame of `format`, or -1 when it does not fit a frame slot.
int64_t FrameBytes(const CameraFormat& format);

// One frame buffer shared by the producer (decoder thread) and the pump.
// state and stamp are guarded by the frame mutex; the pixels belong to the
// side whose turn the state gives (0 producer, 1 pump).
struct FrameSlot {
  // kFrameSlotBytes of pages of its own (null when the system gave none):
  // they stay untouched (and cost no memory) until frames land there, which
  // they do only when no shared slot is free.
  platform::PageBuffer pixels;
  int32_t size = 0;
  float stamp = 0.0f;
  int32_t state = 0;  // 0 free, 1 ready
  // Where the frame's bytes are: slot `shared` of `area`, or `pixels` when
  // `area` is null. Chosen by the producer when it takes the slot
  // (TakeFrameDestination), cleared by the pump's write; each side touches
  // them only while the state gives it the slot, as with the pixels.
  std::shared_ptr<SharedFrames> area;
  int32_t shared = -1;
  uint8_t* Data() const { return area ? area->Slot(shared) : pixels.get(); }
};

// Frames per second from a driver's frame interval in 100 ns units (0: 30).
float FpsFromInterval(uint32_t interval);

// Names of the devices and the shared objects of a camera index.
std::string CameraDeviceName(int32_t index);
std::string MicrophoneDeviceName(int32_t index);
const char* FrameMutexName(int32_t index);
const char* FrameEventName(int32_t index);

class VirtualCameraOutput {
 public:
  struct InitialFormat {
    int32_t width, height;
    float fps;
    int32_t reserved;
  };

  // Host thread (the engine's open). `sink` is the engine; not owned.
  // Without `startPump` Open starts no frame pump: the caller then drives
  // WriteFrame itself (tests of the driver exchange).
  VirtualCameraOutput(int32_t cameraIndex, DriverControlSink* sink,
                      platform::CaptureDevices& devices = platform::SystemCaptureDevices(),
                      bool startPump = true);
  ~VirtualCameraOutput();
  VirtualCameraOutput(const VirtualCameraOutput&) = delete;
  VirtualCameraOutput& operator=(const VirtualCameraOutput&) = delete;

  // Host thread. True when both devices are attached and the pump runs.
  bool Open();
  // Host thread; safe after a failed Open and more than once.
  void Close();

  // Any thread: the first device of that exact name that can be opened.
  std::unique_ptr<platform::DeviceConnection> FindCaptureDevice(const std::string& name);
  // Frame pump thread: one frame to the camera. While the camera shares a
  // frame area with a free slot the bytes are copied there and the slot is
  // named, its reply applied by FinishWrite; otherwise they travel in the
  // call, whose reply is applied at once.
  void WriteFrame(const uint8_t* data, int32_t size);
  // Frame pump thread: an idle picture, into one shared slot as long as no
  // reader of the service holds it: the slot the camera keeps as its last
  // frame is asked back (kTakeBackSlot) and written again. Otherwise a free
  // slot that holds that picture already is named with no copy, one holding
  // another frame of the same generation gets the band alone, any other the
  // whole picture. Without a slot the picture is assembled into a buffer of
  // this object's, kept only while pictures go that way, and sent in the call.
  void WriteIdleFrame(const IdlePicture& picture);
  // Frame pump thread (Close after it): a frame named by shared slot is
  // answered later, and the pump takes that answer at its next pass, or at
  // the next use of the camera, whichever comes first: this applies the
  // reply (format, controls) and frees the slot. Nothing when no write waits.
  void FinishWrite();
  // Frame pump thread, owning `slot` (state 1): writes the frame it holds,
  // by naming its shared slot when it is in the camera's current area.
  void WriteFrameSlot(FrameSlot& slot);
  // Decoder thread, owning `slot` (state 0): chooses where the next frame
  // goes, a free slot of the camera's frame area when there is one (the
  // picture is then converted straight into memory the service reads), else
  // the slot's own pixels. Returns that destination.
  uint8_t* TakeFrameDestination(FrameSlot& slot);
  // Any thread: whether the camera connection shares a frame area now.
  bool SharingFrames() const;
  // Frame pump thread, once a pass: gives the memory of every slot that has
  // rested (neither filled, written nor kept by the service) for
  // kSlotRestSeconds back to the system. A stream needs two slots, an
  // unread idle screen one; a slot that a burst of pictures or the end of a
  // stream left behind costs nothing once it has rested. Returns the slots
  // given back (bit k for slot k).
  uint32_t RestSlots();
  // Any thread: the slots of the current area that may hold pages (tests).
  uint32_t ResidentSlots() const;
  // Open and the frame pump thread: stores a new current format and rebuilds
  // the drawing surface. A format whose frame would not fit a frame slot is
  // refused (nothing changes).
  void SetFormat(float fps, int32_t width, int32_t height, int32_t code);

  // Any thread: the current format as one unit.
  CameraFormat CurrentFormat() const;

  int32_t CameraIndex() const { return cameraIndex_; }
  bool EarlierGeneration() const { return earlierGeneration_.load(std::memory_order_acquire); }
  int32_t InitialFormatCount() const { return initialFormatCount_; }
  const InitialFormat& InitialFormatEntry(int i) const { return initialFormats_[i]; }

  // Flags polled by the pump. Streaming: written by the engine's threads;
  // blank: by ESetBlank on the host thread; running: by Open and Close.
  std::atomic<bool> streaming{false};
  std::atomic<bool> blank{false};
  std::atomic<bool> running{false};

  // The two frame slots, their mutex and the event that tells the pump a slot
  // became ready (manual reset).
  FrameSlot slotA, slotB;
  std::unique_ptr<platform::NamedMutex> frameMutex;
  std::unique_ptr<platform::NamedEvent> frameEvent;

  // Drawing surface of the idle screen at the current format, made when
  // first asked for after Open, a format change or ReleaseDrawingSurface;
  // null when it cannot be had. Frame pump thread only after Open.
  platform::Canvas* DrawingSurface();
  void ReleaseDrawingSurface() { surface_.reset(); }

  // Receive thread of the engine's transport: sound for the microphone. A
  // device that does not answer holds it for at most one call's time-out;
  // after that the connection is broken and sound is dropped until
  // KeepDevicesAttached has attached the microphone again.
  void WriteAudio(const int16_t* samples, int32_t bytes);
  const AudioWriter& Audio() const { return audio_; }

  // Any thread: the modes the camera offers while the streaming flag is
  // set (a phone is linked); with it clear the camera offers its default.
  // The frame pump tells the device at its next pass, and again whenever a
  // camera is attached anew.
  void SetOfferedModes(std::vector<OfferedMode> modes);
  // Frame pump thread, once a pass after KeepDevicesAttached: tells the
  // camera the modes it offers now, if they differ from those its
  // connection was told last.
  void OfferModes();

  // Camera Query with {100, index} into `status` (8 words, cleared first).
  // Frame pump thread (Open and Close before and after it runs).
  bool QueryCamera(uint32_t status[8]);

  // Frame pump thread, once a pass: drops a device connection that broke
  // (the device service went away or stopped answering) and looks the
  // devices up again, at most once a second, attaching them as Open does:
  // the microphone first, the camera only while the microphone is attached,
  // with the same checks of their answers. The first failed attempt after a
  // break records the site Open would. True when a device was attached again.
  bool KeepDevicesAttached();

 private:
  const int32_t cameraIndex_;
  DriverControlSink* const sink_;
  platform::CaptureDevices& devices_;
  const bool startPump_;

  int32_t initialFormatCount_ = 0;
  InitialFormat initialFormats_[100] = {};

  // The microphone and the camera, opened, attached and queried; nothing, or
  // the failure site of the step that failed. Any thread (Open, the pump).
  std::optional<trail::Site> ConnectMicrophone(
      std::unique_ptr<platform::DeviceConnection>& microphone, uint32_t* status);
  std::optional<trail::Site> ConnectCamera(std::unique_ptr<platform::DeviceConnection>& camera,
                                           uint32_t status[8]);
  // Applies a camera's DriverStatus as Open does: nothing, or
  // kDevicesNotReady when its generation is refused. Open, then the frame
  // pump thread.
  std::optional<trail::Site> AcceptCamera(const uint32_t status[8]);
  // Offers a new frame area to a camera just accepted; the area when the
  // service took it, null when it did not (the frames then travel in the
  // calls). Open, then the frame pump thread.
  std::shared_ptr<SharedFrames> ShareFrames(platform::DeviceConnection& camera);
  // Makes `area` the camera's frame area (null: none). Any thread.
  void UseFrameArea(std::shared_ptr<SharedFrames> area);
  // A free slot of the current area, claimed; -1 (area null) when none.
  // Its idle tag is dropped: the claimer fills it with something else. With
  // `want`, a slot holding that idle picture is preferred, then one of its
  // generation, and `*was` gets what the slot held. Any thread.
  int32_t ClaimSharedSlot(std::shared_ptr<SharedFrames>* area, const IdleFrameTag* want = nullptr,
                          IdleFrameTag* was = nullptr);
  // Frame pump thread: `size` bytes in the write call itself.
  void WriteInCall(const uint8_t* data, int32_t size);
  // Frame pump thread: the slot the camera keeps as its last frame, given
  // back by the service and claimed (`*was` gets what it holds); -1 when
  // there is none or the service keeps it.
  int32_t TakeBackLastSlot(std::shared_ptr<SharedFrames>* area, IdleFrameTag* was);
  // Frame pump thread: names slot k of `area` (the current one) to the
  // camera. Its answer is left for FinishWrite.
  // `picture`: its id for a service that takes ids (0: none).
  void WriteShared(const std::shared_ptr<SharedFrames>& area, int32_t k, int32_t size,
                   uint64_t picture = 0);
  // Frame pump thread: releases the claim on slot k after its write, learns
  // what the service still holds, and applies the reply when `ok`.
  void SettleWrite(const std::shared_ptr<SharedFrames>& area, int32_t k, bool ok,
                   const uint8_t* reply, uint32_t got);
  // Frame pump thread: applies `got` bytes of a WriteReply.
  void ApplyReply(const uint8_t* reply, uint32_t got);

  // Open and Close on the host thread while no pump runs; in between the
  // frame pump thread alone.
  std::unique_ptr<platform::DeviceConnection> camera_;
  // Guards microphone_ (and audio_): the receive thread holds it through a
  // write, the pump only to look at or swap the connection, never through a
  // call; Open and Close hold it through theirs, when no other thread uses it.
  std::mutex microphoneLock_;
  std::unique_ptr<platform::DeviceConnection> microphone_;
  // Frame pump thread (Close after it): the slot write begun and not yet
  // answered; null area when none.
  std::shared_ptr<SharedFrames> begunArea_;
  int32_t begunSlot_ = -1;
  // Frame pump thread: whether the camera connection takes kTakeBackSlot
  // (cleared when it refuses it; set again for each new connection).
  bool takeBack_ = true;
  // Frame pump thread: an idle picture assembled for a write in the call;
  // empty while pictures go by shared slot.
  std::vector<uint8_t> idleInCall_;
  // Frame pump thread: when the next look-up may run, and whether the
  // current outage is recorded in the error trail already.
  double nextAttachAttempt_ = 0;
  bool outageRecorded_ = false;

  // Guards sharedFrames_ and the claimed and held masks of every area; held
  // only to look at or change them, never through a call.
  mutable std::mutex sharedLock_;
  std::shared_ptr<SharedFrames> sharedFrames_;  // the camera connection's area, null for none

  mutable std::mutex formatLock_;  // guards format_ for readers in this process
  CameraFormat format_;            // written under the frame mutex and formatLock_

  AudioWriter audio_;                         // receive thread of the engine's transport
  std::unique_ptr<IdleAnimation> animation_;  // made by Open, read by the pump, freed by Close
  std::unique_ptr<FramePump> pump_;           // started by Open, joined first by Close
  std::unique_ptr<platform::Canvas> surface_;
  // Set by Open and by the pump when it attaches a camera again; read by the
  // pump (and by tests on other threads).
  std::atomic<bool> earlierGeneration_{false};
  mutable std::mutex offeredLock_;      // guards offered_
  std::vector<OfferedMode> offered_;    // the linked phone's modes, as SetOfferedModes gave them
  std::vector<OfferedMode> toldModes_;  // what the camera connection was told; frame pump thread
  int32_t lastControlValue_ = 0;        // frame pump thread
  bool lastControlSwitch_ = false;      // frame pump thread
};

}  // namespace zelvo::output

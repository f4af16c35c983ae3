#include "output/FramePump.h"

#include <cstring>
#include <system_error>

#include "platform/Clock.h"
#include "platform/PageMemory.h"
#include "trail/ErrorTrail.h"

namespace zelvo::output {
namespace {

constexpr int kMutexWaitMs = 1000;
constexpr int kEventWaitMs = 500;
constexpr int kEventAttempts = 2;
// Writes to one camera stay at least this far apart: 100 a second at most,
// more than any phone streams, so a burst of pictures cannot flood the
// device service.
constexpr int kPassSleepMs = 10;
// The idle screen's pause: a frame time at 30 frames a second.
constexpr int kIdleSleepMs = 33;
// The wait after an idle frame, the two above in one: about 23 idle frames
// a second, smooth for the animation and well above the 20 a second that a
// reader sees from a live camera, at one wake-up a frame.
constexpr int kIdleWaitMs = kIdleSleepMs + kPassSleepMs;
// How long the pump waits for the next picture right after writing one,
// before it goes on with a pass of its own. Three frame times at 30 frames a
// second: a streaming pump wakes once a picture, and a stream that stopped
// is noticed within a tenth of a second.
constexpr int kAfterWriteWaitMs = 100;

int32_t Rows(int32_t height) {
  return height < 0 ? -height : height;
}

}  // namespace

FramePump::FramePump(VirtualCameraOutput& output, const IdleAnimation* animation)
    : output_(output), idleFrames_(animation) {}

FramePump::~FramePump() {
  Join();
}

bool FramePump::Start() {
  try {
    thread_ = std::thread(&FramePump::Run, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void FramePump::Join() {
  if (thread_.joinable()) thread_.join();
}

void FramePump::Run() {
  while (output_.running.load(std::memory_order_acquire)) {
    switch (Pass()) {
      case PassEnd::kWrote: {
        // Writes stay at least 10 ms apart. Rather than sleep those 10 ms and
        // then wait for the next picture, the pump waits for it at once and
        // sleeps what is left of the 10 ms when it comes sooner: one wake-up
        // a picture instead of two. The frame event was reset after the
        // write, so a picture ready by then is found by the slot check; the
        // wait is short, so that a stream that ended is noticed as before.
        const double written = platform::MonotonicSeconds();
        if (!SlotReady()) AwaitPicture(kAfterWriteWaitMs);
        SleepUntil(written + kPassSleepMs / 1000.0);
        break;
      }
      case PassEnd::kNothing:
        AwaitPicture(kPassSleepMs);
        break;
      case PassEnd::kPaused:
        break;
    }
  }
}

FramePump::PassEnd FramePump::Pass() {
  // A camera attached again has seen none of the screens written so far.
  if (output_.KeepDevicesAttached()) blankState_ = 0;
  // The modes the camera offers follow the phone (and a camera attached anew).
  output_.OfferModes();
  output_.RestSlots();
  // A look-up that met a device that does not answer took a while: Close
  // may have begun meanwhile and waits for this thread.
  if (!output_.running.load(std::memory_order_acquire)) return PassEnd::kNothing;
  bool streaming = output_.streaming.load(std::memory_order_acquire);
  if (output_.blank.load(std::memory_order_acquire) && !streaming) {
    BlankMode();
    return PassEnd::kNothing;
  }
  blankState_ = 0;
  if (streaming) {
    // The idle pictures' rows and bands are made again when the stream
    // ends; while it runs they need not stay resident.
    idleFrames_.Clear();
    output_.ReleaseDrawingSurface();
    return StreamingMode() ? PassEnd::kWrote : PassEnd::kNothing;
  }
  IdleMode();
  return PassEnd::kPaused;
}

bool FramePump::AwaitPicture(int ms) {
  const double end = platform::MonotonicSeconds() + ms / 1000.0;
  for (;;) {
    const int left = static_cast<int>((end - platform::MonotonicSeconds()) * 1000.0 + 0.5);
    if (left <= 0) return false;
    if (!output_.frameEvent->Wait(left)) {
      // Timed out; or an event that could not be made, which fails at once
      // and must not turn this pause into a busy loop.
      platform::SleepMs(static_cast<int>((end - platform::MonotonicSeconds()) * 1000.0 + 0.5));
      return false;
    }
    if (output_.streaming.load(std::memory_order_acquire)) return true;
    // A late picture of a stream that has ended: nothing for the camera now,
    // and the event must not cut every later pause short.
    output_.frameEvent->Reset();
  }
}

bool FramePump::StreamingMode() {
  for (int attempts = 0;;) {
    if (!output_.frameMutex->Lock(kMutexWaitMs)) {
      trail::Record(trail::site::kPumpFrameLock);
      return false;
    }
    FrameSlot* chosen = nullptr;
    FrameSlot& a = output_.slotA;
    FrameSlot& b = output_.slotB;
    if (a.state == 1 && b.state == 1) {
      chosen = b.stamp < a.stamp ? &b : &a;  // equal stamps: slot A
    } else if (a.state == 1) {
      chosen = &a;
    } else if (b.state == 1) {
      chosen = &b;
    }
    output_.frameMutex->Unlock();
    if (chosen != nullptr) {
      // The slot is ours while it is ready: the producer never picks a ready slot.
      output_.WriteFrameSlot(*chosen);
      // The answer is taken before the frame slot goes back to the producer:
      // it says which shared slots the service let go of, so the next
      // picture goes into the one just let go of rather than into a third.
      // It costs no picture time: the next write would wait for it anyway,
      // and the producer has the other frame slot meanwhile.
      output_.FinishWrite();
      if (output_.frameMutex->Lock(kMutexWaitMs)) {
        chosen->state = 0;
        output_.frameMutex->Unlock();
      } else {
        trail::Record(trail::site::kPumpFrameLock);
      }
      output_.frameEvent->Reset();
      return true;
    }
    output_.frameEvent->Wait(kEventWaitMs);
    if (++attempts >= kEventAttempts) return false;
  }
}

void FramePump::IdleMode() {
  const CameraFormat format = output_.CurrentFormat();
  // The drawing surface is needed only while a format's idle pictures are
  // made; then it is given back (a whole picture at three bytes a pixel).
  platform::Canvas* surface = idleFrames_.Complete(format) ? nullptr : output_.DrawingSurface();
  if (idleFrames_.Show(surface, format, platform::MonotonicSeconds())) {
    output_.WriteIdleFrame(idleFrames_);
  }
  if (idleFrames_.Complete(format) && surface != nullptr) {
    // The format's pictures were just made: the surface and the scratch of
    // making them go, and the heap gives their memory back.
    output_.ReleaseDrawingSurface();
    platform::ReturnFreeHeapMemory();
  }
  // The idle pause and the pass's 10 ms in one wait, so that an idle frame
  // costs one wake-up rather than two; cut short by the first picture of a
  // stream that begins, which still goes out no sooner than 10 ms after the
  // idle frame.
  const double written = platform::MonotonicSeconds();
  if (!AwaitPicture(kIdleWaitMs)) return;
  SleepUntil(written + kPassSleepMs / 1000.0);
}

void FramePump::SleepUntil(double when) {
  const int left = static_cast<int>((when - platform::MonotonicSeconds()) * 1000.0 + 0.5);
  if (left > 0) platform::SleepMs(left);
}

bool FramePump::SlotReady() {
  if (!output_.frameMutex->Lock(kMutexWaitMs)) return true;  // the next pass records it
  const bool ready = output_.slotA.state == 1 || output_.slotB.state == 1;
  output_.frameMutex->Unlock();
  return ready;
}

const uint8_t* FramePump::BlankFrame(const CameraFormat& f, int32_t* size) {
  int32_t rows = Rows(f.height);
  size_t row = static_cast<size_t>(f.width) * (f.code == kPixelRgb24 ? 3 : 2);
  size_t bytes = row * rows;
  if (f.width != blankFormat_.width || f.height != blankFormat_.height ||
      f.code != blankFormat_.code || blankFrame_.size() != bytes) {
    blankFormat_ = f;
    blankFrame_.resize(bytes);
    uint8_t* frame = blankFrame_.data();
    if (f.code == kPixelRgb24) {
      for (int32_t x = 0; x < f.width; ++x) std::memcpy(frame + 3 * x, kBlankRgb24, 3);
      for (int32_t y = 1; y < rows; ++y) std::memcpy(frame + y * row, frame, row);
    } else {
      for (size_t i = 0; i + 4 <= bytes; i += 4) std::memcpy(frame + i, kBlankYuy2, 4);
    }
  }
  *size = static_cast<int32_t>(bytes);
  return blankFrame_.data();
}

void FramePump::BlankMode() {
  CameraFormat f = output_.CurrentFormat();
  if ((f.code == kPixelRgb24 && blankState_ != 1) || (f.code == kPixelYuy2 && blankState_ != 2)) {
    blankState_ = f.code == kPixelRgb24 ? 1 : 2;
    int32_t size = 0;
    const uint8_t* frame = BlankFrame(f, &size);
    output_.WriteFrame(frame, size);
  } else {
    uint32_t status[8];
    if (output_.QueryCamera(status)) {
      int32_t code = status[4] != 0 ? kPixelYuy2 : kPixelRgb24;
      int32_t width = static_cast<int32_t>(status[1]);
      int32_t height = static_cast<int32_t>(status[2]);
      if (width != f.width || height != f.height) blankState_ = 0;
      if (width != f.width || height != f.height || code != f.code) {
        output_.SetFormat(f.fps, width, height, code);
      }
    }
  }
  output_.frameEvent->Reset();
}

}  // namespace zelvo::output

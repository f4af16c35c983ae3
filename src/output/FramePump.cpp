#include "output/FramePump.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstring>
#include <system_error>

#include "output/IdleScreen.h"
#include "platform/Clock.h"
#include "trail/ErrorTrail.h"

namespace zelvo::output {
namespace {

constexpr int kMutexWaitMs = 1000;
constexpr int kEventWaitMs = 500;
constexpr int kEventAttempts = 2;
constexpr int kIdleSleepMs = 33;
constexpr int kPassSleepMs = 10;
// libswscale writes whole groups of pixels: give every converted row room to spare.
constexpr int kRowSlack = 64;

int32_t Rows(int32_t height) {
  return height < 0 ? -height : height;
}

}  // namespace

FramePump::FramePump(VirtualCameraOutput& output, const IdleAnimation* animation)
    : output_(output), animation_(animation) {}

FramePump::~FramePump() {
  Join();
  sws_freeContext(idleScaler_);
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

uint8_t* FramePump::Scratch(std::vector<uint8_t>& buffer, size_t bytes) {
  if (buffer.size() < bytes) buffer.resize(bytes);
  return buffer.data();
}

void FramePump::Run() {
  while (output_.running.load(std::memory_order_acquire)) {
    Pass();
    platform::SleepMs(kPassSleepMs);
  }
}

void FramePump::Pass() {
  // A camera attached again has seen none of the screens written so far.
  if (output_.KeepDevicesAttached()) blankState_ = 0;
  // A look-up that met a device that does not answer took a while: Close
  // may have begun meanwhile and waits for this thread.
  if (!output_.running.load(std::memory_order_acquire)) return;
  bool streaming = output_.streaming.load(std::memory_order_acquire);
  if (output_.blank.load(std::memory_order_acquire) && !streaming) {
    BlankMode();
    return;
  }
  blankState_ = 0;
  if (streaming) {
    StreamingMode();
  } else {
    IdleMode();
  }
}

void FramePump::StreamingMode() {
  for (int attempts = 0;;) {
    if (!output_.frameMutex->Lock(kMutexWaitMs)) {
      trail::Record("s", 382);
      return;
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
    int32_t size = chosen != nullptr ? chosen->size : 0;
    output_.frameMutex->Unlock();
    if (chosen != nullptr) {
      // The slot is ours while it is ready: the producer never picks a ready slot.
      output_.WriteFrame(chosen->pixels.get(), size);
      if (output_.frameMutex->Lock(kMutexWaitMs)) {
        chosen->state = 0;
        output_.frameMutex->Unlock();
      } else {
        trail::Record("s", 382);
      }
      output_.frameEvent->Reset();
      return;
    }
    output_.frameEvent->Wait(kEventWaitMs);
    if (++attempts >= kEventAttempts) return;
  }
}

void FramePump::IdleMode() {
  platform::Canvas* surface = output_.DrawingSurface();
  CameraFormat f = output_.CurrentFormat();
  int32_t rows = Rows(f.height);
  if (surface != nullptr && f.width > 0 && rows > 0 && surface->Width() == f.width &&
      surface->Height() == rows) {
    DrawIdleScreen(*surface, animation_, platform::MonotonicSeconds());
    size_t row = static_cast<size_t>(f.width) * 3;
    // The surface pads its rows to four bytes; frames are packed.
    const uint8_t* packed = surface->Pixels();
    if (static_cast<size_t>(surface->Stride()) != row) {
      uint8_t* out = Scratch(frameScratch_, row * rows + kRowSlack);
      for (int32_t y = 0; y < rows; ++y) {
        std::memcpy(out + y * row, surface->Pixels() + static_cast<size_t>(y) * surface->Stride(),
                    row);
      }
      packed = out;
    }
    if (f.code == kPixelRgb24) {
      output_.WriteFrame(packed, static_cast<int32_t>(row * rows));
    } else {
      // libswscale reads a little past the last source row: convert from a
      // copy with room after it, never from the surface itself.
      if (packed == surface->Pixels()) {
        uint8_t* copy = Scratch(sourceScratch_, row * rows + kRowSlack);
        std::memcpy(copy, packed, row * rows);
        packed = copy;
      }
      // YUY2 frames are top row first; a bottom-up surface is flipped here.
      int dstStride = (f.width * 2 + kRowSlack + 63) & ~63;
      idleScaler_ =
          sws_getCachedContext(idleScaler_, f.width, rows, AV_PIX_FMT_BGR24, f.width, rows,
                               AV_PIX_FMT_YUYV422, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
      if (idleScaler_ != nullptr) {
        uint8_t* converted = Scratch(convertScratch_, static_cast<size_t>(dstStride) * rows);
        const uint8_t* src[4] = {packed, nullptr, nullptr, nullptr};
        int srcStride[4] = {static_cast<int>(row), 0, 0, 0};
        uint8_t* dst[4] = {converted, nullptr, nullptr, nullptr};
        int dstStrides[4] = {dstStride, 0, 0, 0};
        sws_scale(idleScaler_, src, srcStride, 0, rows, dst, dstStrides);
        size_t outRow = static_cast<size_t>(f.width) * 2;
        uint8_t* frame = Scratch(frameScratch_, std::max(outRow * rows, row * rows));
        // `packed` may live in frameScratch_: it has been consumed by now.
        for (int32_t y = 0; y < rows; ++y) {
          int32_t from = surface->TopDown() ? y : rows - 1 - y;
          std::memcpy(frame + y * outRow, converted + static_cast<size_t>(from) * dstStride,
                      outRow);
        }
        output_.WriteFrame(frame, static_cast<int32_t>(outRow * rows));
      }
    }
  }
  platform::SleepMs(kIdleSleepMs);
}

void FramePump::BlankMode() {
  CameraFormat f = output_.CurrentFormat();
  int32_t rows = Rows(f.height);
  if (f.code == kPixelRgb24 && blankState_ != 1) {
    blankState_ = 1;
    size_t row = static_cast<size_t>(f.width) * 3;
    uint8_t* frame = Scratch(frameScratch_, row * rows);
    for (int32_t x = 0; x < f.width; ++x) std::memcpy(frame + 3 * x, kBlankRgb24, 3);
    for (int32_t y = 1; y < rows; ++y) std::memcpy(frame + y * row, frame, row);
    output_.WriteFrame(frame, static_cast<int32_t>(row * rows));
  } else if (f.code == kPixelYuy2 && blankState_ != 2) {
    blankState_ = 2;
    size_t bytes = static_cast<size_t>(f.width) * rows * 2;
    uint8_t* frame = Scratch(frameScratch_, bytes);
    for (size_t i = 0; i + 4 <= bytes; i += 4) std::memcpy(frame + i, kBlankYuy2, 4);
    output_.WriteFrame(frame, static_cast<int32_t>(bytes));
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

#include "output/FrameProducer.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstring>

#include "output/PreviewHandoff.h"
#include "output/Yuy2Packer.h"
#include "trail/ErrorTrail.h"

namespace zelvo::output {
namespace {

constexpr int kMutexWaitMs = 1000;
// libswscale's fast paths write whole groups of 8 or 16 pixels; rows of
// other widths are converted into padded rows and copied out.
constexpr int kPixelGroup = 16;
constexpr int kRowSlack = 64;

// Rounds up to a multiple of 64 with at least kRowSlack bytes to spare: a 642 pixel YUY2 row of
// 1284 bytes gets a stride of 1408.
int AlignedStride(int bytes) {
  return (bytes + kRowSlack + 63) & ~63;
}

}  // namespace

FrameProducer::~FrameProducer() {
  sws_freeContext(cameraScaler_);
  sws_freeContext(previewScaler_);
}

FrameProducer::Taken FrameProducer::Produce(bool feedPreview, const Acknowledge& acknowledge) {
  Taken t;
  media::PictureSlot* slot = nullptr;
  {
    std::lock_guard<std::mutex> lock(slots_.lock);
    media::PictureSlot& a = slots_.slot[0];
    media::PictureSlot& b = slots_.slot[1];
    if (a.state == media::PictureSlot::kReady && b.state == media::PictureSlot::kReady) {
      slot = a.stamp < b.stamp ? &a : &b;  // equal stamps: the second
    } else if (a.state == media::PictureSlot::kReady) {
      slot = &a;
    } else if (b.state == media::PictureSlot::kReady) {
      slot = &b;
    }
    if (slot == nullptr) return t;
    slot->state = media::PictureSlot::kBusy;
    t.stamp = slot->stamp;
  }
  t.taken = true;
  const AVFrame* picture = slot->picture.get();
  if (picture != nullptr) {
    t.width = picture->width;
    t.height = picture->height;
  }

  if (!output_.frameMutex->Lock(kMutexWaitMs)) {
    trail::Record(trail::site::kProducerFrameLock);
  } else {
    CameraFormat format = output_.CurrentFormat();
    FrameSlot* frame = output_.slotA.state == 0   ? &output_.slotA
                       : output_.slotB.state == 0 ? &output_.slotB
                                                  : nullptr;
    output_.frameMutex->Unlock();
    if (frame != nullptr) {
      // Straight into the camera's shared frame area where it has room.
      uint8_t* destination = output_.TakeFrameDestination(*frame);
      if (picture != nullptr) ConvertToSlot(*picture, *frame, destination, format);
      if (output_.frameMutex->Lock(kMutexWaitMs)) {
        frame->state = 1;
        frame->stamp = t.stamp;
        output_.frameMutex->Unlock();
        output_.frameEvent->Set();
      } else {
        trail::Record(trail::site::kProducerFrameLock);
      }
    }
  }

  if (acknowledge) acknowledge(t.stamp);
  if (feedPreview && picture != nullptr) ConvertToPreview(*picture);

  std::lock_guard<std::mutex> lock(slots_.lock);
  slot->state = media::PictureSlot::kFree;
  return t;
}

void FrameProducer::ConvertToSlot(const AVFrame& picture, FrameSlot& slot, uint8_t* destination,
                                  const CameraFormat& format) {
  int32_t width = format.width;
  int32_t rows = format.height < 0 ? -format.height : format.height;
  bool rgb = format.code == kPixelRgb24;
  int bpp = rgb ? 3 : 2;
  int64_t bytes = FrameBytes(format);
  if (bytes < 0) return;  // never stored as a format; kept as a guard
  slot.size = static_cast<int32_t>(bytes);
  if (width == 0 || rows == 0 || picture.width <= 0 || picture.height <= 0) return;
  int rowBytes = width * bpp;
  // YUY2 stores pixels in pairs that share their chroma, hence the even width.
  if (!rgb && picture.width == width && picture.height == rows && width % 2 == 0 &&
      picture.data[0] != nullptr && picture.data[1] != nullptr && picture.data[2] != nullptr) {
    // Same size, no scaling: the samples are only interleaved, straight into
    // the slot, as libswscale would but quicker.
    const uint8_t* const planes[3] = {picture.data[0], picture.data[1], picture.data[2]};
    PackYuy2(planes, picture.linesize, width, rows, destination, rowBytes);
    return;
  }
  // Returns the same context while sizes and formats are unchanged, otherwise frees it and makes a
  // new one, so the result must replace the old pointer.
  cameraScaler_ = sws_getCachedContext(
      cameraScaler_, picture.width, picture.height, AV_PIX_FMT_YUV420P, width, rows,
      rgb ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_YUYV422, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  if (cameraScaler_ == nullptr) return;
  bool bottomUp = rgb && format.height < 0;
  // A width of 1280 is written directly; 1366 leaves a remainder of 6 and takes the padded path,
  // as do bottom-up pictures, whose rows must be reversed.
  if (width % kPixelGroup == 0 && !bottomUp) {
    uint8_t* dst[4] = {destination, nullptr, nullptr, nullptr};
    int dstStride[4] = {rowBytes, 0, 0, 0};
    sws_scale(cameraScaler_, picture.data, picture.linesize, 0, picture.height, dst, dstStride);
    return;
  }
  int stride = AlignedStride(rowBytes);
  size_t need = static_cast<size_t>(stride) * rows;
  if (padded_.size() < need) padded_.resize(need);
  uint8_t* dst[4] = {padded_.data(), nullptr, nullptr, nullptr};
  int dstStride[4] = {stride, 0, 0, 0};
  sws_scale(cameraScaler_, picture.data, picture.linesize, 0, picture.height, dst, dstStride);
  for (int32_t y = 0; y < rows; ++y) {
    // With 480 rows bottom-up, source row 0 lands in row 479.
    int32_t to = bottomUp ? rows - 1 - y : y;
    std::memcpy(destination + static_cast<size_t>(to) * rowBytes,
                padded_.data() + static_cast<size_t>(y) * stride, rowBytes);
  }
}

void FrameProducer::ConvertToPreview(const AVFrame& picture) {
  PreviewHandoff& preview = PreviewHandoff::Instance();
  int32_t w = picture.width;
  int32_t h = picture.height;
  if (w == 3840) {
    w = 1920;
    h = picture.height / 2;
  }
  // Refused before any work when both slots still wait (nobody renders).
  PreviewHandoff::Picture slot = preview.Claim(w, h);
  if (!slot) return;
  previewScaler_ =
      sws_getCachedContext(previewScaler_, picture.width, picture.height, AV_PIX_FMT_YUV420P, w, h,
                           AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  if (previewScaler_ == nullptr) {
    preview.Abandon(slot);
    return;
  }
  // Rows follow each other, so a row's overrun lands where the next row is
  // written anyway; the slot has spare bytes after the last one.
  uint8_t* dst[4] = {slot.pixels, nullptr, nullptr, nullptr};
  int dstStride[4] = {4 * w, 0, 0, 0};
  sws_scale(previewScaler_, picture.data, picture.linesize, 0, picture.height, dst, dstStride);
  preview.Publish(slot);
}

}  // namespace zelvo::output

#include "support/PhonePicture.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <limits>
#include <memory>

// The pattern is the simulator's own code, so the picture a test compares
// with is the one the phone encoded, not a copy that could drift from it.
#include "phone/FrameCode.h"
#include "phone/TestPattern.h"

namespace zelvo::test {
namespace {

// Row alignment and spare bytes after a plane, as av_frame_get_buffer gives.
constexpr int kAlign = 64;
constexpr size_t kPlaneSlack = 256;

int Aligned(int bytes) {
  return (bytes + kAlign - 1) / kAlign * kAlign;
}

struct ScalerFree {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};

// A blank picture with libavutil's layout, for a painter to fill.
Yuv420Picture BlankPicture(int width, int height) {
  Yuv420Picture p;
  p.width = width;
  p.height = height;
  const int ch = (height + 1) / 2;
  p.yStride = Aligned(width);
  p.cStride = Aligned((width + 1) / 2);
  p.y.assign(static_cast<size_t>(p.yStride) * height + kPlaneSlack, 0);
  p.u.assign(static_cast<size_t>(p.cStride) * ch + kPlaneSlack, 128);
  p.v.assign(static_cast<size_t>(p.cStride) * ch + kPlaneSlack, 128);
  return p;
}

phone::Yuv420Planes Planes(Yuv420Picture& p) {
  return {p.y.data(), p.u.data(), p.v.data(), p.yStride, p.cStride, p.cStride, p.width, p.height};
}

}  // namespace

Yuv420Picture PhoneSourcePicture(int width, int height, uint64_t frameNumber, float fps) {
  Yuv420Picture p = BlankPicture(width, height);
  phone::PaintTestPattern(Planes(p), frameNumber, fps);
  return p;
}

Yuv420Picture PhoneBusyPicture(int width, int height, uint64_t frameNumber) {
  Yuv420Picture p = BlankPicture(width, height);
  phone::PaintBusyPattern(Planes(p), frameNumber);
  return p;
}

std::vector<uint8_t> ToCameraPixels(const Yuv420Picture& picture, bool yuy2) {
  const int w = picture.width, h = picture.height;
  const AVPixelFormat to = yuy2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_BGR24;
  std::unique_ptr<SwsContext, ScalerFree> scaler(
      sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, to, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!scaler) return {};
  const int rowBytes = w * (yuy2 ? 2 : 3);
  // libswscale may write whole pixel groups past a row's end: room to spare.
  std::vector<uint8_t> out(static_cast<size_t>(rowBytes) * h + kPlaneSlack);
  const uint8_t* src[4] = {picture.y.data(), picture.u.data(), picture.v.data(), nullptr};
  const int srcStride[4] = {picture.yStride, picture.cStride, picture.cStride, 0};
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {rowBytes, 0, 0, 0};
  sws_scale(scaler.get(), src, srcStride, 0, h, dst, dstStride);
  out.resize(static_cast<size_t>(rowBytes) * h);
  return out;
}

int ReadPhoneFrameNumber(const uint8_t* pixels, int width, int height, bool yuy2) {
  if (yuy2) return phone::framecode::ReadFrameCodeYuy2(pixels, width, height, 2 * width);
  return phone::framecode::ReadFrameCodeRgb24(pixels, width, height, 3 * width);
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t length) {
  if (length == 0) return 0.0;
  double sum = 0.0;
  for (size_t i = 0; i < length; ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  if (sum == 0.0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(length) / sum);
}

}  // namespace zelvo::test

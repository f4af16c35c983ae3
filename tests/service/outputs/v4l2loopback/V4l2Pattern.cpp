// v4l2_pattern: the two ends of the v4l2loopback check that runs in a VM.
//
//   v4l2_pattern write CAMERA SECONDS
//     plays the engine: finds the camera by name in the service's device
//     directory, attaches, asks its format (Query) and writes test-pattern
//     frames of that format through the device calls at 30 a second,
//     following every format change the replies announce. Prints the
//     format it was given first: "format WxH yuy2|rgb24".
//   v4l2_pattern check FILE WxH yuyv|i420 exact|near
//     checks frames a reader captured from the device: each must be a
//     pattern frame, byte for byte (exact: the device's format is the
//     camera's) or within a small distance at the colour bars (near: the
//     service scaled or converted it). Prints "frames N" and exits 0 when
//     every frame matched.
//
// A pattern frame: eight vertical colour bars, and a band across the top
// 16 rows whose luma counts the frames (16 + 7k mod 200), so a reader's
// frame tells which one it was.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/CaptureDevices.h"

namespace {

constexpr uint32_t kAttach = 0x222000;
constexpr uint32_t kQuery = 0x222008;
constexpr uint32_t kWrite = 0x222010;
constexpr int kBandRows = 16;
constexpr int kBars = 8;
// Y, U, V of each bar.
constexpr uint8_t kBarColours[kBars][3] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44},
                                           {112, 72, 58},   {84, 184, 198}, {65, 100, 212},
                                           {35, 212, 114},  {40, 128, 128}};

uint32_t Word(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint8_t BandLuma(uint32_t k) {
  return static_cast<uint8_t>(16 + (k * 7) % 200);
}

// What the pattern has at (x, y) of a frame of `width` and frame number k.
void PatternAt(int x, int y, int width, uint32_t k, uint8_t yuv[3]) {
  if (y < kBandRows) {
    yuv[0] = BandLuma(k);
    yuv[1] = yuv[2] = 128;
    return;
  }
  const uint8_t* bar = kBarColours[x * kBars / width];
  yuv[0] = bar[0];
  yuv[1] = bar[1];
  yuv[2] = bar[2];
}

std::vector<uint8_t> Yuy2Pattern(int width, int height, uint32_t k) {
  std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 2);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; x += 2) {
      uint8_t yuv[3];
      PatternAt(x, y, width, k, yuv);
      uint8_t* p = &frame[(static_cast<size_t>(y) * width + x) * 2];
      p[0] = yuv[0];
      p[1] = yuv[1];
      p[2] = yuv[0];
      p[3] = yuv[2];
    }
  }
  return frame;
}

// BGR24, top row first, of the same picture (the camera may ask for RGB24).
std::vector<uint8_t> BgrPattern(int width, int height, uint32_t k) {
  std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t yuv[3];
      PatternAt(x, y, width, k, yuv);
      double Y = 1.164 * (yuv[0] - 16), U = yuv[1] - 128.0, V = yuv[2] - 128.0;
      auto clamp = [](double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
      uint8_t* p = &frame[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = clamp(Y + 2.018 * U);
      p[1] = clamp(Y - 0.813 * V - 0.391 * U);
      p[2] = clamp(Y + 1.596 * V);
    }
  }
  return frame;
}

int Write(int camera, double seconds) {
  std::string name = camera == 0 ? "Zelvo Webcam" : "Zelvo Webcam #" + std::to_string(camera + 1);
  zelvo::platform::CaptureDevices& devices = zelvo::platform::SystemCaptureDevices();
  std::unique_ptr<zelvo::platform::DeviceConnection> device;
  for (const auto& info : devices.List()) {
    if (info.friendlyName == name && (device = devices.OpenDevice(info.devicePath))) break;
  }
  if (!device) {
    fprintf(stderr, "v4l2_pattern: no device %s\n", name.c_str());
    return 1;
  }
  uint8_t in[8] = {100, 0, 0, 0, static_cast<uint8_t>(camera), 0, 0, 0};
  uint8_t status[32] = {};
  uint32_t returned = 0;
  device->Control(kAttach, in, 8, nullptr, 0, &returned);
  if (!device->Control(kQuery, in, 8, status, 32, &returned) || returned < 32 ||
      Word(status + 12) == 0) {
    fprintf(stderr, "v4l2_pattern: %s reports no format\n", name.c_str());
    return 1;
  }
  int width = static_cast<int>(Word(status + 4));
  int height = static_cast<int>(Word(status + 8));
  bool yuy2 = Word(status + 16) != 0;
  printf("format %dx%d %s\n", width, height, yuy2 ? "yuy2" : "rgb24");
  fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  auto next = start;
  for (uint32_t k = 0;; ++k) {
    if (std::chrono::steady_clock::now() - start > std::chrono::duration<double>(seconds)) break;
    std::vector<uint8_t> frame =
        yuy2 ? Yuy2Pattern(width, height, k) : BgrPattern(width, std::abs(height), k);
    uint8_t reply[28] = {};
    if (!device->Control(kWrite + 4 * static_cast<uint32_t>(camera), frame.data(),
                         static_cast<uint32_t>(frame.size()), reply, 28, &returned)) {
      fprintf(stderr, "v4l2_pattern: write failed\n");
      return 1;
    }
    if (returned >= 16 && Word(reply + 8) != 0) {
      width = static_cast<int>(Word(reply));
      height = static_cast<int>(Word(reply + 4));
      yuy2 = Word(reply + 12) != 0;
    }
    next += std::chrono::microseconds(33333);
    std::this_thread::sleep_until(next);
  }
  return 0;
}

// The Y, U, V of a captured frame at (x, y).
void CapturedAt(const uint8_t* f, int width, int height, bool i420, int x, int y, uint8_t yuv[3]) {
  if (!i420) {
    const uint8_t* p = f + (static_cast<size_t>(y) * width + (x & ~1)) * 2;
    yuv[0] = p[(x & 1) ? 2 : 0];
    yuv[1] = p[1];
    yuv[2] = p[3];
    return;
  }
  size_t luma = static_cast<size_t>(width) * height;
  size_t chroma = static_cast<size_t>(width / 2) * (height / 2);
  size_t c = static_cast<size_t>(y / 2) * (width / 2) + x / 2;
  yuv[0] = f[static_cast<size_t>(y) * width + x];
  yuv[1] = f[luma + c];
  yuv[2] = f[luma + chroma + c];
}

int Check(const std::string& file, int width, int height, bool i420, bool exact) {
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  size_t frameBytes =
      i420 ? static_cast<size_t>(width) * height * 3 / 2 : static_cast<size_t>(width) * height * 2;
  if (bytes.empty() || bytes.size() % frameBytes != 0) {
    printf("bad size %zu: not a whole number of %zu-byte frames\n", bytes.size(), frameBytes);
    return 1;
  }
  size_t frames = bytes.size() / frameBytes;
  for (size_t n = 0; n < frames; ++n) {
    const uint8_t* f = bytes.data() + n * frameBytes;
    uint8_t band[3];
    CapturedAt(f, width, height, i420, width / 2, kBandRows / 2 * height / 720, band);
    // The frame number whose band luma is nearest.
    uint32_t k = 0;
    for (uint32_t c = 0; c < 200; ++c) {
      if (std::abs(BandLuma(c) - band[0]) < std::abs(BandLuma(k) - band[0])) k = c;
    }
    if (exact) {
      if (i420) {
        printf("exact checks take yuyv frames\n");
        return 1;
      }
      if (Yuy2Pattern(width, height, k) != std::vector<uint8_t>(f, f + frameBytes)) {
        printf("frame %zu differs from pattern frame %u\n", n, k);
        return 1;
      }
      continue;
    }
    if (std::abs(BandLuma(k) - band[0]) > 4) {
      printf("frame %zu: band luma %d is no pattern frame's\n", n, band[0]);
      return 1;
    }
    for (int b = 0; b < kBars; ++b) {
      int x = (2 * b + 1) * width / (2 * kBars);
      uint8_t got[3];
      CapturedAt(f, width, height, i420, x, height * 3 / 4, got);
      for (int c = 0; c < 3; ++c) {
        if (std::abs(got[c] - kBarColours[b][c]) > 6) {
          printf("frame %zu bar %d component %d: %d, want %d\n", n, b, c, got[c],
                 kBarColours[b][c]);
          return 1;
        }
      }
    }
  }
  printf("frames %zu\n", frames);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "write")
    return Write(std::atoi(a[1].c_str()), std::atof(a[2].c_str()));
  int width = 0, height = 0;
  if (a.size() == 5 && a[0] == "check" && sscanf(a[2].c_str(), "%dx%d", &width, &height) == 2 &&
      (a[3] == "yuyv" || a[3] == "i420") && (a[4] == "exact" || a[4] == "near")) {
    return Check(a[1], width, height, a[3] == "i420", a[4] == "exact");
  }
  fprintf(stderr,
          "usage: v4l2_pattern write CAMERA SECONDS | check FILE WxH yuyv|i420 exact|near\n");
  return 2;
}

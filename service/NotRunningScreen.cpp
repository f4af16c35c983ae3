#include "NotRunningScreen.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "platform/Canvas.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace zelvo::devices {
namespace {

// The picture is drawn this wide and scaled to the format, so the text
// keeps its share of the picture at every size.
constexpr int kDrawnWidth = 320;
constexpr uint8_t kBackground[3] = {24, 26, 32};  // red, green, blue
constexpr uint8_t kTextLevel = 224;
constexpr int kTextBand = 16;  // rows the line of text may take

struct ContextFree {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};

}  // namespace

NotRunningScreen::NotRunningScreen(DeviceSet& devices) : devices_(devices) {}

NotRunningScreen::~NotRunningScreen() {
  Stop();
}

std::shared_ptr<const std::vector<uint8_t>> NotRunningScreen::Draw(const VideoFormat& format) {
  if (format.width < 2 || format.height == 0 || format.FrameBytes() == 0) return nullptr;
  const int width = format.width;
  const int rows = std::abs(format.height);
  const bool yuy2 = format.pixel == kPixelYuy2;
  if (yuy2 && (format.height < 0 || width % 2 != 0)) return nullptr;

  // Drawn top row first, with the format's aspect.
  const int drawnRows = std::clamp(
      static_cast<int>(static_cast<int64_t>(kDrawnWidth) * rows / width), kTextBand, 4096);
  std::unique_ptr<platform::Canvas> canvas = platform::CreateCanvas(kDrawnWidth, -drawnRows);
  if (!canvas) return nullptr;
  canvas->Fill({0, 0, kDrawnWidth, drawnRows}, kBackground[0], kBackground[1], kBackground[2]);
  const int top = drawnRows / 2 - kTextBand / 2;
  // Without a font the picture stays dark: still not the frozen picture of a call.
  canvas->DrawText({0, top, kDrawnWidth, top + kTextBand}, kNotRunningText, kTextLevel, kTextLevel,
                   kTextLevel);

  auto picture = std::make_shared<std::vector<uint8_t>>(format.FrameBytes());
  std::unique_ptr<SwsContext, ContextFree> context(sws_getContext(
      kDrawnWidth, drawnRows, AV_PIX_FMT_BGR24, width, rows,
      yuy2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!context) return nullptr;
  const uint8_t* source[4] = {canvas->Pixels(), nullptr, nullptr, nullptr};
  int sourceStride[4] = {canvas->Stride(), 0, 0, 0};
  const int rowBytes = width * (yuy2 ? 2 : 3);
  uint8_t* out[4] = {picture->data(), nullptr, nullptr, nullptr};
  int outStride[4] = {rowBytes, 0, 0, 0};
  if (!yuy2 && format.height < 0) {
    // Bottom row first: written from the last row upwards.
    out[0] = picture->data() + static_cast<size_t>(rows - 1) * rowBytes;
    outStride[0] = -rowBytes;
  }
  if (sws_scale(context.get(), source, sourceStride, 0, drawnRows, out, outStride) != rows) {
    return nullptr;
  }
  return picture;
}

bool NotRunningScreen::Start(std::string* error) {
  {
    std::lock_guard lock(mutex_);
    stop_ = false;
    changed_ = true;
  }
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    *error = std::string("cannot start the not-running screen's thread: ") + e.what();
    return false;
  }
  for (auto& camera : devices_.cameras) {
    if (camera) camera->AddWatcher(this);
  }
  watching_ = true;
  return true;
}

void NotRunningScreen::Stop() {
  if (watching_) {
    for (auto& camera : devices_.cameras) {
      if (camera) camera->RemoveWatcher(this);
    }
    watching_ = false;
  }
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void NotRunningScreen::DeviceChanged(bool camera, int) {
  if (!camera) return;
  {
    std::lock_guard lock(mutex_);
    changed_ = true;
  }
  wake_.notify_all();
}

void NotRunningScreen::Run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    changed_ = false;
    lock.unlock();
    const Clock::time_point now = Clock::now();
    // With nothing to show, the thread sleeps until a camera changes.
    std::optional<Clock::time_point> next;
    for (int i = 0; i < kDeviceCount; ++i) {
      std::optional<Clock::time_point> due = Serve(i, now);
      if (due && (!next || *due < *next)) next = due;
    }
    lock.lock();
    if (next) {
      wake_.wait_until(lock, *next, [this] { return stop_ || changed_; });
    } else {
      wake_.wait(lock, [this] { return stop_ || changed_; });
    }
  }
}

std::optional<NotRunningScreen::Clock::time_point> NotRunningScreen::Serve(int index,
                                                                           Clock::time_point now) {
  Feed& feed = feeds_[index];
  CameraDevice* camera = devices_.cameras[index].get();
  std::optional<VideoFormat> wanted = camera ? camera->StandInWanted() : std::nullopt;
  if (!wanted) {
    feed.due.reset();
    return std::nullopt;
  }
  // The first picture goes at once: a reader whose engine just went sees it now.
  if (!feed.due) feed.due = now;
  if (now < *feed.due) return feed.due;
  if (!feed.picture || !(feed.format == *wanted)) {
    feed.picture = Draw(*wanted);
    feed.format = *wanted;
  }
  if (!feed.picture) {
    feed.due.reset();
    return std::nullopt;  // a format without pixels: nothing to show
  }
  camera->KeepStandIn(feed.picture, feed.format);
  const double fps = wanted->fps > 0 && wanted->fps <= 1000 ? wanted->fps : 30.0;
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
  *feed.due += period;
  // Behind by more than a picture: the rate starts over from now.
  if (*feed.due < now) *feed.due = now + period;
  return feed.due;
}

}  // namespace zelvo::devices

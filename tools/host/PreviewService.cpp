#include "PreviewService.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelvo::host {
namespace {

constexpr uint32_t kMinSide = 16, kMaxWidth = 3840, kMaxHeight = 2160;

}  // namespace

PreviewService::~PreviewService() {
  clients_.clear();
  Stop();
}

std::string PreviewService::SizeProblem(uint32_t width, uint32_t height) {
  if (width >= kMinSide && height >= kMinSide && width <= kMaxWidth && height <= kMaxHeight) {
    return "";
  }
  return "a preview is 16x16 to 3840x2160 pixels; " + std::to_string(width) + "x" +
         std::to_string(height) + " is not";
}

bool PreviewService::Available() const {
  return exports_.SetSize != nullptr && exports_.SetAlpha != nullptr &&
         exports_.GetBackBufferNoRef != nullptr && exports_.Render != nullptr &&
         exports_.Destroy != nullptr;
}

bool PreviewService::Open(uint32_t camera, uint32_t width, uint32_t height,
                          const std::string& owner, Opened* opened, std::string* error) {
  if (!Available()) {
    *error = "the engine library has no preview exports";
    return false;
  }
  if (std::string why = SizeProblem(width, height); !why.empty()) {
    *error = why;
    return false;
  }
  auto client = std::make_unique<Client>();
  client->owner = owner;
  client->camera = camera;
  if (!client->ring.Create(width, height, error)) return false;
  platform::UniqueFd frames = client->ring.ReadOnlyFd(error);
  if (!frames) return false;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("cannot make the preview's pipe: ") + strerror(errno);
    return false;
  }
  platform::UniqueFd readEnd{platform::Fd(ends[0])};
  client->notify.reset(platform::Fd(ends[1]));
  opened->frames = std::move(frames);
  opened->ready = std::move(readEnd);
  opened->stride = client->ring.Stride();
  clients_.push_back(std::move(client));
  Follow();
  return true;
}

void PreviewService::EndAll() {
  clients_.clear();
  Stop();
}

void PreviewService::OwnerGone(const std::string& owner) {
  std::erase_if(clients_, [&](const std::unique_ptr<Client>& c) { return c->owner == owner; });
  Follow();
}

void PreviewService::AddPollFds(std::vector<pollfd>* fds) const {
  // No events asked: POLLERR (the reader closed its end) is always reported.
  for (const auto& c : clients_) fds->push_back(pollfd{c->notify.get().value, 0, 0});
}

std::optional<PreviewService::Clock::time_point> PreviewService::NextDue() const {
  if (clients_.empty()) return std::nullopt;
  return nextRender_;
}

void PreviewService::Service(const std::vector<pollfd>& fds, Clock::time_point now) {
  size_t before = clients_.size();
  std::erase_if(clients_, [&](const std::unique_ptr<Client>& c) {
    return std::any_of(fds.begin(), fds.end(), [&](const pollfd& p) {
      return p.fd == c->notify.get().value && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    });
  });
  if (clients_.size() != before) Follow();
  if (!clients_.empty() && now >= nextRender_) Render(now);
}

void PreviewService::Follow() {
  if (clients_.empty()) {
    Stop();
    return;
  }
  const Client& newest = *clients_.back();
  if (!started_) {
    writer_.Report("preview started for camera " + std::to_string(newest.camera) + " at " +
                   std::to_string(newest.ring.Width()) + "x" +
                   std::to_string(newest.ring.Height()) + "\n");
    // The fourth byte of each pixel tells a painted surface from one Render
    // left as it was: the engine's pictures are opaque, that byte 255, and
    // the service clears it in the first pixel before each Render. Without
    // an alpha channel (X8R8G8B8) the surface takes the picture's rows as
    // they are, the cheapest copy.
    exports_.SetAlpha(0);
    started_ = true;
  }
  if (camera_ != newest.camera) {
    exports_.ESetActiveIdx(newest.camera);
    camera_ = newest.camera;
  }
  if (width_ != newest.ring.Width() || height_ != newest.ring.Height()) {
    width_ = newest.ring.Width();
    height_ = newest.ring.Height();
    exports_.SetSize(width_, height_);
  }
}

void PreviewService::Stop() {
  if (!started_) return;
  exports_.Destroy();
  writer_.Report("preview stopped: no client holds it (" + std::to_string(published_) +
                 " frames published)\n");
  started_ = false;
  camera_.reset();
  width_ = height_ = 0;
}

void PreviewService::Render(Clock::time_point now) {
  nextRender_ = now + kRenderPeriod;
  PreviewSurface* surface = nullptr;
  if (exports_.GetBackBufferNoRef(&surface) < 0 || surface == nullptr ||
      surface->pixels == nullptr || surface->width == 0 || surface->height == 0 ||
      surface->pitch < static_cast<int32_t>(surface->width * 4)) {
    return;  // no surface yet, or a lost device: asked again next time
  }
  // Each render takes the oldest picture the engine holds (it holds two), so
  // pictures that come quicker than kFramePeriod wait for a later render.
  if (now < nextFrame_) return;
  surface->pixels[3] = 0;
  exports_.Render();
  ++renders_;
  if (surface->pixels[3] == 0) return;  // no new picture
  // Frames are paced at kFramePeriod on average: a frame that comes a
  // little early (the phone's own timing wanders) is not held back a whole
  // render, but the pace never gains on the schedule.
  nextFrame_ = std::max(nextFrame_ + kFramePeriod, now - kFramePeriod / 2);
  ++published_;
  for (const auto& c : clients_) {
    if (c->camera != camera_) continue;
    c->ring.Publish(surface->pixels, surface->width, surface->height, surface->pitch);
    const char byte = 1;
    // A full pipe means the client has not read the earlier bytes yet: the
    // newest frame's number is in the ring all the same.
    (void)!write(c->notify.get().value, &byte, 1);
  }
}

}  // namespace zelvo::host

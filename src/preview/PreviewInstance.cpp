#include "preview/PreviewInstance.h"

#include <memory>
#include <mutex>
#include <new>

namespace zelvo::preview {
namespace {

std::mutex gLock;                            // guards gRenderer
std::unique_ptr<PreviewRenderer> gRenderer;  // guarded by gLock

// Lock held. Runs `call` on the renderer, making it first when `make` is set;
// S_OK without a renderer. Running out of memory is E_OUTOFMEMORY.
template <class Call>
ZelvoHResult WithRenderer(bool make, Call&& call) noexcept {
  try {
    std::lock_guard<std::mutex> guard(gLock);
    if (!gRenderer) {
      if (!make) return platform::gfx::kOk;
      gRenderer = std::make_unique<PreviewRenderer>();
    }
    return call(*gRenderer);
  } catch (const std::bad_alloc&) {
    return platform::gfx::kOutOfMemory;
  } catch (...) {
    return platform::gfx::kFail;
  }
}

}  // namespace

ZelvoHResult PreviewInstance::SetSize(uint32_t width, uint32_t height) {
  return WithRenderer(true, [&](PreviewRenderer& r) { return r.SetSize(width, height); });
}

ZelvoHResult PreviewInstance::SetAlpha(int32_t useAlpha) {
  return WithRenderer(true, [&](PreviewRenderer& r) { return r.SetAlpha(useAlpha != 0); });
}

ZelvoHResult PreviewInstance::SetNumDesiredSamples(uint32_t samples) {
  return WithRenderer(true, [&](PreviewRenderer& r) { return r.SetNumDesiredSamples(samples); });
}

ZelvoHResult PreviewInstance::SetAdapter(int32_t x, int32_t y) {
  return WithRenderer(true, [&](PreviewRenderer& r) { return r.SetAdapter(x, y); });
}

ZelvoHResult PreviewInstance::GetBackBufferNoRef(PreviewSurface** surface) {
  if (surface != nullptr) *surface = nullptr;
  return WithRenderer(true, [&](PreviewRenderer& r) { return r.GetBackBufferNoRef(surface); });
}

ZelvoHResult PreviewInstance::Render() {
  return WithRenderer(false, [](PreviewRenderer& r) { return r.Render(); });
}

void PreviewInstance::Destroy() {
  // Under the lock, so a renderer made next finds the window class free again.
  std::lock_guard<std::mutex> guard(gLock);
  gRenderer.reset();
}

void PreviewInstance::Inspect(const std::function<void(const PreviewRenderer*)>& inspect) {
  std::lock_guard<std::mutex> guard(gLock);
  inspect(gRenderer.get());
}

}  // namespace zelvo::preview

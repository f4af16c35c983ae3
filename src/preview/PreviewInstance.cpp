#include "preview/PreviewInstance.h"

#include <memory>
#include <mutex>
#include <new>

#include "platform/ModuleHold.h"

namespace zelvo::preview {
namespace {

// The renderer, and the library held loaded while it exists (its devices
// and window belong to the library's code). At process exit on Windows
// Direct3D is half gone and waiting on it would hang: the renderer is left
// to the system then.
struct Preview {
  std::unique_ptr<PreviewRenderer> renderer;
  std::unique_ptr<platform::ModuleHold> hold;
  Preview() = default;
  Preview(const Preview&) = delete;
  Preview& operator=(const Preview&) = delete;
  ~Preview() {
    if (hold) hold->LeaveLoaded();
    if (platform::ProcessEnding()) (void)renderer.release();
  }
};

std::mutex gLock;  // guards gPreview
Preview gPreview;  // guarded by gLock

// Lock held. Runs `call` on the renderer, making it first when `make` is set;
// S_OK without a renderer. Running out of memory is E_OUTOFMEMORY.
template <class Call>
ZelvoHResult WithRenderer(bool make, Call&& call) noexcept {
  try {
    std::lock_guard<std::mutex> guard(gLock);
    if (!gPreview.renderer) {
      if (!make) return platform::gfx::kOk;
      if (!gPreview.hold) gPreview.hold = std::make_unique<platform::ModuleHold>();
      gPreview.renderer = std::make_unique<PreviewRenderer>();
    }
    return call(*gPreview.renderer);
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
  gPreview.renderer.reset();
  // The host holds a reference of its own while it calls.
  gPreview.hold.reset();
}

void PreviewInstance::Inspect(const std::function<void(const PreviewRenderer*)>& inspect) {
  std::lock_guard<std::mutex> guard(gLock);
  inspect(gPreview.renderer.get());
}

}  // namespace zelvo::preview

/*
 * Keeps the host's settings and builds what they need lazily, in a fixed order: graphics object,
 * one renderer per adapter, then their render targets. The setters only mark the settings as
 * changed; GetBackBufferNoRef does the building and is the place where failures of it show up. A
 * device that fails its check brings down the graphics object and all renderers together, while
 * size, alpha and sample settings survive for the rebuild. Render merely forwards to the current
 * renderer and builds nothing.
 */
#include "preview/PreviewRenderer.h"

namespace zelvo::preview {

namespace gfx = platform::gfx;

namespace {
constexpr char kWindowName[] = "D3DImageSample";
}

PreviewRenderer::PreviewRenderer(output::PreviewHandoff& handoff) : handoff_(handoff) {}

// The devices were created with window_, so they go before it, and a window class can be
// unregistered only once its window is gone.
PreviewRenderer::~PreviewRenderer() {
  ReleaseGraphics();
  window_.reset();
  windowClass_.reset();
}

// Setting the same size again leaves the flag alone, so a host may call this on each frame without
// having its surfaces remade.
ZelvoHResult PreviewRenderer::SetSize(uint32_t width, uint32_t height) {
  if (width != width_ || height != height_) {
    width_ = width;
    height_ = height;
    settingsChanged_ = true;
  }
  return gfx::kOk;
}

ZelvoHResult PreviewRenderer::SetAlpha(bool useAlpha) {
  if (useAlpha != alpha_) {
    alpha_ = useAlpha;
    settingsChanged_ = true;
  }
  return gfx::kOk;
}

ZelvoHResult PreviewRenderer::SetNumDesiredSamples(uint32_t samples) {
  if (samples != samples_) {
    samples_ = samples;
    settingsChanged_ = true;
  }
  return gfx::kOk;
}

// Works only on renderers that exist. Before the first hand-out, or when the check has just
// released them, the call changes nothing, and MakeRenderers later starts with adapter 0.
ZelvoHResult PreviewRenderer::SetAdapter(int32_t x, int32_t y) {
  CheckDevices();
  if (!graphics_ || renderers_.empty()) return gfx::kOk;
  platform::MonitorHandle monitor = platform::MonitorFromPoint(x, y);
  if (monitor == 0) return gfx::kOk;
  for (uint32_t i = 0; i < adapterCount_ && i < renderers_.size(); ++i) {
    if (graphics_->GetAdapterMonitor(i) == monitor) {
      current_ = renderers_[i].get();
      break;
    }
  }
  return gfx::kOk;
}

ZelvoHResult PreviewRenderer::GetBackBufferNoRef(PreviewSurface** surface) {
  if (surface == nullptr) return gfx::kPointer;
  *surface = nullptr;
  CheckDevices();
  ZelvoHResult r = HandOut(surface);
  // Only this code is turned into success. Other failures reach the host as they are, also with a
  // null surface.
  if (r == gfx::kDeviceLost) {
    // The host tries again on its next frame.
    *surface = nullptr;
    return gfx::kOk;
  }
  return r;
}

ZelvoHResult PreviewRenderer::Render() {
  return current_ != nullptr ? current_->Render() : gfx::kOk;
}

AdapterRenderer* PreviewRenderer::RendererAt(size_t adapter) const {
  return adapter < renderers_.size() ? renderers_[adapter].get() : nullptr;
}

int32_t PreviewRenderer::CurrentAdapter() const {
  for (size_t i = 0; i < renderers_.size(); ++i) {
    if (renderers_[i].get() == current_) return static_cast<int32_t>(i);
  }
  return -1;
}

// One bad device is enough to release them all. The return right after the release is required,
// because ReleaseGraphics empties the vector this loop walks over.
void PreviewRenderer::CheckDevices() {
  for (const std::unique_ptr<AdapterRenderer>& renderer : renderers_) {
    // Success codes such as an occluded window count as success.
    if (renderer->Device() == nullptr || renderer->DeviceState() < 0) {
      ReleaseGraphics();
      return;
    }
  }
}

// current_ points into renderers_, so it is cleared first. Setting settingsChanged_ makes HandOut
// give the next renderers their render targets; otherwise it would hand out null views.
void PreviewRenderer::ReleaseGraphics() {
  current_ = nullptr;
  renderers_.clear();
  graphicsEx_.reset();
  graphics_.reset();
  adapterCount_ = 0;
  settingsChanged_ = true;
}

// Each step relies on the one before it, and a finished step is skipped next time. After a failure
// the next call therefore resumes at the step that failed.
ZelvoHResult PreviewRenderer::HandOut(PreviewSurface** surface) {
  if (!graphics_) {
    if (ZelvoHResult r = MakeGraphics(); r < 0) return r;
  }
  if (renderers_.empty()) {
    if (ZelvoHResult r = MakeRenderers(); r < 0) return r;
  }
  if (settingsChanged_) {
    if (ZelvoHResult r = MakeSurfaces(); r < 0) return r;
  }
  *surface = current_->RenderTargetView();
  return gfx::kOk;
}

ZelvoHResult PreviewRenderer::MakeGraphics() {
  // The module reference of the load is dropped on return; the graphics
  // objects keep what they need.
  std::unique_ptr<platform::GraphicsLibrary> library = platform::LoadGraphicsLibrary();
  if (!library) return gfx::kFail;
  if (library->HasCreateEx()) {
    std::shared_ptr<platform::GraphicsEx> ex;
    // Returning before either member is set keeps graphics_ null, so the next hand-out tries the
    // creation again.
    if (ZelvoHResult r = library->CreateEx(gfx::kSdkVersion, &ex); r < 0) return r;
    graphicsEx_ = ex;
    graphics_ = std::move(ex);  // the 9Ex object is also the plain interface
  } else {
    graphics_ = library->Create(gfx::kSdkVersion);
    if (!graphics_) return gfx::kFail;
  }
  adapterCount_ = graphics_->GetAdapterCount();
  return gfx::kOk;
}

ZelvoHResult PreviewRenderer::MakeRenderers() {
  if (!windowClass_) {
    windowClass_ = platform::RegisterWindowClass(
        kWindowName, gfx::kClassHorizontalRedraw | gfx::kClassVerticalRedraw);
    if (!windowClass_) return gfx::kFail;
  }
  if (!window_) {
    window_ = platform::CreateHiddenWindow(*windowClass_, kWindowName, gfx::kWindowOverlapped, 0, 0,
                                           0, 0);
    if (!window_) return gfx::kFail;
  }
  // No adapter, nothing to draw on.
  if (adapterCount_ == 0) return gfx::kFail;

  // Built in a local vector so that renderers_ is either empty or complete. A partly filled member
  // would make HandOut skip this step next time.
  std::vector<std::unique_ptr<AdapterRenderer>> made;
  made.reserve(adapterCount_);
  for (uint32_t i = 0; i < adapterCount_; ++i) {
    auto renderer = std::make_unique<AdapterRenderer>(graphics_, graphicsEx_, handoff_);
    // A failure drops this renderer and the ones made before it.
    if (ZelvoHResult r = renderer->Init(i, window_.get()); r < 0) return r;
    made.push_back(std::move(renderer));
  }
  renderers_ = std::move(made);
  current_ = renderers_.front().get();
  return gfx::kOk;
}

// All adapters are checked before any target is replaced. They share one format and one sample
// count, so a single adapter that cannot multisample turns it off for all: with 4 samples asked
// and adapter 1 refusing, samples_ becomes 0 and adapter 0 gets 0 as well.
ZelvoHResult PreviewRenderer::MakeSurfaces() {
  const uint32_t format = alpha_ ? gfx::kFormatA8R8G8B8 : gfx::kFormatX8R8G8B8;
  for (uint32_t i = 0; i < adapterCount_; ++i) {
    if (graphics_->CheckDeviceType(i, gfx::kDeviceHal, gfx::kFormatX8R8G8B8, format, true) < 0 ||
        graphics_->CheckDeviceFormat(i, gfx::kDeviceHal, gfx::kFormatX8R8G8B8,
                                     gfx::kUsageRenderTarget | gfx::kUsageDynamic,
                                     gfx::kResourceSurface, format) < 0) {
      return gfx::kFail;
    }
    // Multisampling needs 9Ex and at least two samples (type 1 is not "one
    // sample"); what the adapter cannot do becomes none, for later calls too.
    if (!graphicsEx_ || samples_ < 2 ||
        graphics_->CheckDeviceMultiSampleType(i, gfx::kDeviceHal, format, true, samples_, nullptr) <
            0) {
      samples_ = 0;
    }
  }
  for (const std::unique_ptr<AdapterRenderer>& renderer : renderers_) {
    if (ZelvoHResult r = renderer->MakeRenderTarget(width_, height_, format, samples_); r < 0) {
      return r;
    }
  }
  // Cleared only after the last target is made. If adapter 1 fails after adapter 0 succeeded, the
  // flag stays set and the next call remakes both.
  settingsChanged_ = false;
  return gfx::kOk;
}

}  // namespace zelvo::preview

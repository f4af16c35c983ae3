/*
 * Owns a Direct3D 9 device for one adapter and uses it to move preview pictures from system memory
 * onto a render target. Init makes the device, MakeRenderTarget then binds the surface, and each
 * Render takes a picture from the hand-off, copies it row by row into a staging surface and has
 * the device stretch it across. Failures come back as negative results, and callers test for r <
 * 0.
 */
#include "preview/AdapterRenderer.h"

#include <cstring>
#include <utility>

namespace zelvo::preview {

namespace gfx = platform::gfx;

AdapterRenderer::AdapterRenderer(std::shared_ptr<platform::Graphics> graphics,
                                 std::shared_ptr<platform::GraphicsEx> graphicsEx,
                                 output::PreviewHandoff& handoff)
    : graphics_(std::move(graphics)), graphicsEx_(std::move(graphicsEx)), handoff_(handoff) {}

// Surfaces go before the device that made them (members in reverse order).
AdapterRenderer::~AdapterRenderer() = default;

ZelvoHResult AdapterRenderer::Init(uint32_t adapter, platform::WindowHandle window) {
  platform::DeviceCaps caps;
  if (ZelvoHResult r = graphics_->GetDeviceCaps(adapter, gfx::kDeviceHal, &caps); r < 0) return r;
  uint32_t flags = gfx::kCreateMultithreaded | gfx::kCreateFpuPreserve;
  // Vertex processing follows the adapter's caps: without hardware transform and lighting, the
  // software path is requested instead.
  flags |= (caps.devCaps & gfx::kDevCapsHwTransformAndLight) != 0
               ? gfx::kCreateHardwareVertexProcessing
               : gfx::kCreateSoftwareVertexProcessing;

  // The device never presents: it only needs to exist for its surfaces.
  platform::PresentParameters parameters;
  parameters.backBufferWidth = 1;
  parameters.backBufferHeight = 1;
  parameters.backBufferFormat = gfx::kFormatUnknown;
  parameters.backBufferCount = 0;
  parameters.multisample = gfx::kMultisampleNone;
  parameters.multisampleQuality = 0;
  parameters.swapEffect = gfx::kSwapEffectDiscard;
  parameters.deviceWindow = nullptr;
  parameters.windowed = true;
  parameters.autoDepthStencil = false;
  parameters.flags = 0;
  parameters.refreshRate = 0;
  parameters.presentationInterval = gfx::kPresentIntervalDefault;

  if (graphicsEx_) {
    ZelvoHResult r = graphicsEx_->CreateDeviceEx(adapter, gfx::kDeviceHal, window, flags,
                                                 &parameters, &deviceEx_);
    if (r < 0) return r;
    device_ = deviceEx_;  // the 9Ex device is also the plain device interface
  } else {
    ZelvoHResult r =
        graphics_->CreateDevice(adapter, gfx::kDeviceHal, window, flags, &parameters, &device_);
    if (r < 0) return r;
  }
  if (ZelvoHResult r = device_->SetRenderState(gfx::kRenderStateCullMode, gfx::kCullNone); r < 0) {
    return r;
  }
  return device_->SetRenderState(gfx::kRenderStateLighting, 0);
}

ZelvoHResult AdapterRenderer::DeviceState() {
  // Tested first because Init also sets device_ when it makes a 9Ex device, so device_ alone does
  // not tell the two kinds apart.
  if (deviceEx_) return deviceEx_->CheckDeviceState(nullptr);
  if (device_) return device_->TestCooperativeLevel();
  return gfx::kFail;
}

ZelvoHResult AdapterRenderer::MakeRenderTarget(uint32_t width, uint32_t height, uint32_t format,
                                               uint32_t multisample) {
  if (!device_) return gfx::kFail;
  // Dropped before the new one is made, so after a failed creation RenderTargetView gives null,
  // not a surface of the old size.
  renderTarget_.reset();
  ZelvoHResult r = device_->CreateRenderTarget(width, height, format, multisample, 0,
                                               /*lockable=*/!deviceEx_, &renderTarget_);
  if (r < 0) return r;
  return device_->SetRenderTarget(0, renderTarget_);
}

PreviewSurface* AdapterRenderer::RenderTargetView() const {
  return renderTarget_ ? renderTarget_->HostView() : nullptr;
}

ZelvoHResult AdapterRenderer::Render() {
  // Leaves before Take, so without a device a waiting picture stays in the hand-off.
  if (!device_) return gfx::kOk;
  output::PreviewHandoff::Picture picture = handoff_.Take();
  if (!picture) return gfx::kOk;
  ZelvoHResult r = Draw(picture);
  // A failed draw leaves the picture waiting: it is tried again.
  handoff_.Return(picture, r >= 0);
  return r;
}

ZelvoHResult AdapterRenderer::Draw(const output::PreviewHandoff::Picture& picture) {
  const int32_t width = picture.width;
  const int32_t height = picture.height;
  // The surface is reused while the size holds. If creation fails, staging_ stays null, so the
  // next draw tries again even though the size is already stored.
  if (!staging_ || width != stagingWidth_ || height != stagingHeight_) {
    stagingWidth_ = width;
    stagingHeight_ = height;
    staging_.reset();
    ZelvoHResult r = device_->CreateOffscreenPlainSurface(
        static_cast<uint32_t>(width), static_cast<uint32_t>(height), gfx::kFormatX8R8G8B8,
        gfx::kPoolDefault, &staging_);
    if (r < 0) return r;
  }

  platform::LockedRect locked;
  ZelvoHResult r = staging_->LockRect(&locked, 0);
  if (r < 0) return r;
  // Source rows are packed at 4 bytes a pixel, while surface rows lie pitch bytes apart. With
  // width 3 and a pitch of 16, row 1 is read from offset 12 and written at offset 16.
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  for (int32_t y = 0; y < height; ++y) {
    std::memcpy(locked.bits + static_cast<ptrdiff_t>(y) * locked.pitch,
                picture.pixels + static_cast<size_t>(y) * rowBytes, rowBytes);
  }
  // The surface must be unlocked before StretchRect can read from it.
  r = staging_->UnlockRect();
  if (r < 0) return r;

  // Asks the device for its target 0, the one MakeRenderTarget set; the local reference lasts
  // until the stretch has been issued.
  platform::SurfaceRef target;
  r = device_->GetRenderTarget(0, &target);
  if (r < 0) return r;
  return device_->StretchRect(staging_.get(), target.get(), gfx::kFilterNone);
}

}  // namespace zelvo::preview

// The renderer of one graphics adapter: its device, the render target the
// host composes, and the staging surface the preview picture is copied into
// before it is stretched onto the render target. All of it runs on the host's
// render thread; the only data shared with another thread is the preview
// hand-off, which passes each picture from the frame producer.
#pragma once

#include <cstdint>
#include <memory>

#include "output/PreviewHandoff.h"
#include "platform/Graphics.h"
#include "preview/Renderer.h"

namespace zelvo::preview {

class AdapterRenderer : public Renderer {
 public:
  // `graphicsEx` is null without 9Ex; both are shared with the other renderers.
  AdapterRenderer(std::shared_ptr<platform::Graphics> graphics,
                  std::shared_ptr<platform::GraphicsEx> graphicsEx,
                  output::PreviewHandoff& handoff);
  ~AdapterRenderer() override;
  AdapterRenderer(const AdapterRenderer&) = delete;
  AdapterRenderer& operator=(const AdapterRenderer&) = delete;

  ZelvoHResult Render() override;
  ZelvoHResult Init(uint32_t adapter, platform::WindowHandle window) override;

  // The device's state: CheckDeviceState (no window) on a 9Ex device, else
  // TestCooperativeLevel; E_FAIL without a device.
  ZelvoHResult DeviceState();
  // Replaces the render target with a new one of this size, format and
  // multisample type (lockable only on a plain device) and sets it as render
  // target 0.
  ZelvoHResult MakeRenderTarget(uint32_t width, uint32_t height, uint32_t format,
                                uint32_t multisample);
  bool HasExDevice() const { return deviceEx_ != nullptr; }

  // What the host is handed; null before MakeRenderTarget has made one.
  PreviewSurface* RenderTargetView() const;
  platform::GraphicsDevice* Device() const { return device_.get(); }
  platform::GraphicsSurface* RenderTarget() const { return renderTarget_.get(); }
  platform::GraphicsSurface* Staging() const { return staging_.get(); }

 private:
  // Copies a taken picture onto the staging surface and stretches it.
  ZelvoHResult Draw(const output::PreviewHandoff::Picture& picture);

  const std::shared_ptr<platform::Graphics> graphics_;
  const std::shared_ptr<platform::GraphicsEx> graphicsEx_;
  output::PreviewHandoff& handoff_;
  std::shared_ptr<platform::GraphicsDevice> device_;
  std::shared_ptr<platform::GraphicsDeviceEx> deviceEx_;  // null without 9Ex
  platform::SurfaceRef renderTarget_;
  platform::SurfaceRef staging_;  // the preview picture's size
  int32_t stagingWidth_ = 0;
  int32_t stagingHeight_ = 0;
};

}  // namespace zelvo::preview

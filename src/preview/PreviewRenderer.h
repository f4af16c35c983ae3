// The preview: a surface per graphics adapter that the host composes into
// its window, painted with the newest picture of the active engine. The
// settings (size, alpha, multisampling) take effect at the next
// GetBackBufferNoRef, which (re)makes the graphics object, the renderers and
// their surfaces as needed; Render paints into the current renderer's surface.
//
// Every operation runs on the host's render thread, which owns every field.
// The picture comes through the preview hand-off (see AdapterRenderer).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "output/PreviewHandoff.h"
#include "platform/Graphics.h"
#include "preview/AdapterRenderer.h"
#include "zelvo/engine.h"

namespace zelvo::preview {

class PreviewRenderer {
 public:
  static constexpr uint32_t kInitialWidth = 1024;
  static constexpr uint32_t kInitialHeight = 1024;

  explicit PreviewRenderer(output::PreviewHandoff& handoff = output::PreviewHandoff::Instance());
  // Releases the renderers and graphics objects, destroys the hidden window
  // and unregisters its class.
  ~PreviewRenderer();
  PreviewRenderer(const PreviewRenderer&) = delete;
  PreviewRenderer& operator=(const PreviewRenderer&) = delete;

  // Each stores a new value and marks the settings changed; S_OK.
  ZelvoHResult SetSize(uint32_t width, uint32_t height);
  ZelvoHResult SetAlpha(bool useAlpha);
  ZelvoHResult SetNumDesiredSamples(uint32_t samples);
  // Checks the devices, then makes current the renderer of the first adapter
  // on the monitor that holds the screen point (none there: unchanged). S_OK.
  ZelvoHResult SetAdapter(int32_t x, int32_t y);
  // Checks the devices, makes what is missing and hands out the current
  // renderer's render target. A lost device is S_OK with a null surface.
  ZelvoHResult GetBackBufferNoRef(PreviewSurface** surface);
  // S_OK without a current renderer.
  ZelvoHResult Render();

  // State, for tests.
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  uint32_t Samples() const { return samples_; }
  bool Alpha() const { return alpha_; }
  bool SettingsChanged() const { return settingsChanged_; }
  bool HasGraphics() const { return graphics_ != nullptr; }
  bool HasGraphicsEx() const { return graphicsEx_ != nullptr; }
  uint32_t AdapterCount() const { return adapterCount_; }
  size_t RendererCount() const { return renderers_.size(); }
  AdapterRenderer* RendererAt(size_t adapter) const;
  // The current renderer's adapter, or -1.
  int32_t CurrentAdapter() const;
  bool HasWindow() const { return window_ != nullptr; }

 private:
  // Releases everything when a device is gone or failing.
  void CheckDevices();
  void ReleaseGraphics();
  // The steps of GetBackBufferNoRef after the device check.
  ZelvoHResult HandOut(PreviewSurface** surface);
  ZelvoHResult MakeGraphics();
  ZelvoHResult MakeRenderers();
  ZelvoHResult MakeSurfaces();

  output::PreviewHandoff& handoff_;
  std::shared_ptr<platform::Graphics> graphics_;
  std::shared_ptr<platform::GraphicsEx> graphicsEx_;  // null without 9Ex
  uint32_t adapterCount_ = 0;
  std::vector<std::unique_ptr<AdapterRenderer>> renderers_;  // one per adapter, or none
  AdapterRenderer* current_ = nullptr;                       // one of renderers_, or null
  // Made once; the window class is unregistered after the window is gone.
  platform::UniqueWindowClass windowClass_;
  platform::UniqueWindow window_;
  uint32_t width_ = kInitialWidth;
  uint32_t height_ = kInitialHeight;
  uint32_t samples_ = 0;
  bool alpha_ = false;
  bool settingsChanged_ = true;  // the surfaces must be (re)made before the next hand-out
};

}  // namespace zelvo::preview

// The one PreviewRenderer of the process, behind the preview exports: made
// by the first call that may make it (all but Render and Destroy), freed by
// Destroy, made afresh by a later call. The host calls from its render
// thread; one lock serialises the calls anyway, so a host that strays onto
// another thread cannot tear the renderer. Nothing throws out of here.
#pragma once

#include <cstdint>
#include <functional>

#include "preview/PreviewRenderer.h"
#include "zelvo/engine.h"

namespace zelvo::preview {

class PreviewInstance {
 public:
  static ZelvoHResult SetSize(uint32_t width, uint32_t height);
  static ZelvoHResult SetAlpha(int32_t useAlpha);
  static ZelvoHResult SetNumDesiredSamples(uint32_t samples);
  static ZelvoHResult SetAdapter(int32_t x, int32_t y);
  static ZelvoHResult GetBackBufferNoRef(PreviewSurface** surface);
  static ZelvoHResult Render();
  static void Destroy();

  // Tests: runs `inspect` on the renderer (null when there is none) under the lock.
  static void Inspect(const std::function<void(const PreviewRenderer*)>& inspect);
};

}  // namespace zelvo::preview

// What the preview asks of the renderer of one graphics adapter: make its
// device, and paint the newest preview picture into its render target.
#pragma once

#include <cstdint>

#include "platform/Graphics.h"
#include "zelvo/engine.h"

namespace zelvo::preview {

class Renderer {
 public:
  virtual ~Renderer() = default;
  // Host's render thread: copies the newest preview picture, if any, onto the
  // render target. S_OK when there is nothing new.
  virtual ZelvoHResult Render() = 0;
  // Host's render thread: makes the device of `adapter` for `window`.
  virtual ZelvoHResult Init(uint32_t adapter, platform::WindowHandle window) = 0;
};

}  // namespace zelvo::preview

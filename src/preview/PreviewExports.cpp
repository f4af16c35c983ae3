// The preview exports. On Linux undecorated names (ELF keeps '@' for symbol
// versions); on 32-bit Windows stdcall, exported under their decorated names
// by src/api/engine.def.
#include "preview/PreviewInstance.h"
#include "zelvo/engine.h"

using zelvo::preview::PreviewInstance;

extern "C" {

// Default visibility keeps the symbol exported even if the library is built with hidden symbols.
// The size is only stored here; surfaces follow at the next GetBackBufferNoRef.
__attribute__((visibility("default"))) ZelvoHResult ZELVO_PREVIEW_CALL SetSize(uint32_t width,
                                                                               uint32_t height) {
  return PreviewInstance::SetSize(width, height);
}
// Any nonzero value turns alpha on, so 1 and -1 are the same setting.
__attribute__((visibility("default"))) ZelvoHResult ZELVO_PREVIEW_CALL SetAlpha(int32_t useAlpha) {
  return PreviewInstance::SetAlpha(useAlpha);
}
__attribute__((visibility("default"))) ZelvoHResult ZELVO_PREVIEW_CALL
SetNumDesiredSamples(uint32_t samples) {
  return PreviewInstance::SetNumDesiredSamples(samples);
}
__attribute__((visibility("default"))) ZelvoHResult ZELVO_PREVIEW_CALL SetAdapter(int32_t x,
                                                                                  int32_t y) {
  return PreviewInstance::SetAdapter(x, y);
}
// A null pointer gives the kPointer error, but the renderer is made before that check.
__attribute__((visibility("default"))) ZelvoHResult ZELVO_PREVIEW_CALL
GetBackBufferNoRef(PreviewSurface** surface) {
  return PreviewInstance::GetBackBufferNoRef(surface);
}
// Does not make a renderer: before the first setter call, or after Destroy, it succeeds without
// painting.
__attribute__((visibility("default"))) ZelvoHResult ZELVO_PREVIEW_CALL Render(void) {
  return PreviewInstance::Render();
}
// Settings go with the renderer, so the next one starts again at 1024 by 1024 without alpha.
__attribute__((visibility("default"))) void ZELVO_PREVIEW_CALL Destroy(void) {
  PreviewInstance::Destroy();
}

}  // extern "C"

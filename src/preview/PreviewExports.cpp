// The preview exports.
#include "zelvo/engine.h"

// The preview is not drawn yet: every preview call answers E_NOTIMPL and
// hands out no surface.
extern "C" {

__attribute__((visibility("default"))) ZelvoHResult SetSize(uint32_t, uint32_t) {
  return ZELVO_E_NOTIMPL;
}
__attribute__((visibility("default"))) ZelvoHResult SetAlpha(int32_t) {
  return ZELVO_E_NOTIMPL;
}
__attribute__((visibility("default"))) ZelvoHResult SetNumDesiredSamples(uint32_t) {
  return ZELVO_E_NOTIMPL;
}
__attribute__((visibility("default"))) ZelvoHResult SetAdapter(int32_t, int32_t) {
  return ZELVO_E_NOTIMPL;
}
__attribute__((visibility("default"))) ZelvoHResult GetBackBufferNoRef(PreviewSurface** surface) {
  if (surface != nullptr) *surface = nullptr;
  return ZELVO_E_NOTIMPL;
}
__attribute__((visibility("default"))) ZelvoHResult Render(void) {
  return ZELVO_E_NOTIMPL;
}
__attribute__((visibility("default"))) void Destroy(void) {}

}  // extern "C"

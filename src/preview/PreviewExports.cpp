// The preview exports. Undecorated names: ELF keeps '@' for symbol versions.
#include "preview/PreviewInstance.h"
#include "zelvo/engine.h"

using zelvo::preview::PreviewInstance;

extern "C" {

__attribute__((visibility("default"))) ZelvoHResult SetSize(uint32_t width, uint32_t height) {
  return PreviewInstance::SetSize(width, height);
}
__attribute__((visibility("default"))) ZelvoHResult SetAlpha(int32_t useAlpha) {
  return PreviewInstance::SetAlpha(useAlpha);
}
__attribute__((visibility("default"))) ZelvoHResult SetNumDesiredSamples(uint32_t samples) {
  return PreviewInstance::SetNumDesiredSamples(samples);
}
__attribute__((visibility("default"))) ZelvoHResult SetAdapter(int32_t x, int32_t y) {
  return PreviewInstance::SetAdapter(x, y);
}
__attribute__((visibility("default"))) ZelvoHResult GetBackBufferNoRef(PreviewSurface** surface) {
  return PreviewInstance::GetBackBufferNoRef(surface);
}
__attribute__((visibility("default"))) ZelvoHResult Render(void) {
  return PreviewInstance::Render();
}
__attribute__((visibility("default"))) void Destroy(void) {
  PreviewInstance::Destroy();
}

}  // extern "C"

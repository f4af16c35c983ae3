#include "output/PreviewHandoff.h"

#include <mutex>

namespace zelvo::output {
namespace {
constexpr size_t kSlack = 256;
}

PreviewHandoff& PreviewHandoff::Instance() {
  // Never destroyed: a frame producer may still write it while the static
  // destructors run at process exit.
  static PreviewHandoff& handoff = *new PreviewHandoff;
  return handoff;
}

uint8_t* PreviewHandoff::Pixels() {
  std::call_once(once_, [this] { pixels_.reset(new uint8_t[kBytes + kSlack]()); });
  return pixels_.get();
}

}  // namespace zelvo::output

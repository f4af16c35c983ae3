/*
 * Creates the process's one picture buffer on first request, just once even when threads race.
 */
#include "output/PreviewHandoff.h"

#include <mutex>

namespace zelvo::output {
namespace {
constexpr size_t kSlack = 256;
}

PreviewHandoff& PreviewHandoff::Instance() {
  static PreviewHandoff handoff;
  return handoff;
}

uint8_t* PreviewHandoff::Pixels() {
  // The trailing parentheses zero the whole buffer, slack included.
  std::call_once(once_, [this] { pixels_.reset(new uint8_t[kBytes + kSlack]()); });
  return pixels_.get();
}

}  // namespace zelvo::output

#include "link/Commands.h"

namespace zelvo::link {

std::optional<Message<12>> ButtonControl(int32_t control, int32_t value) {
  switch (control) {
    case 2:
    case 3:
    case 5:
    case 10:
      return BuildControlInt(control, 0);
    case 4:
    case 6:
    case 9:
      return BuildControlInt(control, value);
    case 7:
      return BuildControlFloat(control, value < 0 ? -1.0f : static_cast<float>(value) / 10000.0f);
    case 8:
      return BuildControlFloat(control, static_cast<float>(value) / 10000.0f);
    case 11:
      return BuildControlInt(control, 2);
    default:
      return std::nullopt;
  }
}

}  // namespace zelvo::link

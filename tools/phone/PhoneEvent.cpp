/*
 * The time is taken when the event is built, not when it's written.
 */
#include "PhoneEvent.h"

#include "SimulatorClock.h"

namespace zelvo::phone {

Json PhoneEvent(std::string_view name) {
  return Json{{"event", name}, {"time", formats::ToMilliseconds(SecondsSinceStart())}};
}

}  // namespace zelvo::phone

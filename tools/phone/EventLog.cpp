#include "EventLog.h"

#include <cmath>

#include "SimulatorClock.h"

namespace zelvo::phone {

Json EventLog::Event(std::string_view name) {
  // Milliseconds are enough to order events by eye; the order of lines is exact.
  double seconds = std::round(SecondsSinceStart() * 1000.0) / 1000.0;
  return Json{{"event", name}, {"time", seconds}};
}

void EventLog::Write(const Json& event) {
  // Text from the engine need not be UTF-8; replace what is not rather than fail.
  std::string line = event.dump(-1, ' ', false, Json::error_handler_t::replace);
  line += '\n';
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace zelvo::phone

#include "EventLog.h"

#include "SocketIo.h"

namespace zelvo::devices {

void EventLog::Append(const EventRecord& record) {
  formats::Json input = formats::Json::array();
  for (uint32_t i = 0; i < 8 && 4 * (i + 1) <= record.bytes && record.input != nullptr; ++i) {
    input.push_back(GetU32(record.input + 4 * i));
  }
  // In the order of the keys' names, as the lines have always had them.
  formats::Json line = {{"bytes", record.bytes},  {"code", record.code},   {"dev", record.dev},
                        {"event", record.event},  {"index", record.index}, {"input", input},
                        {"result", record.result}};
  if (record.slot >= 0) line["slot"] = record.slot;
  lines_.Write(line);
}

}  // namespace zelvo::devices

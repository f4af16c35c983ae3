#include "EventLog.h"

#include <nlohmann/json.hpp>

#include "SocketIo.h"

namespace zelvo::devices {

bool EventLog::Open(const std::string& path) {
  std::lock_guard lock(mutex_);
  file_.reset(fopen(path.c_str(), "ae"));
  return file_ != nullptr;
}

void EventLog::Append(const EventRecord& record) {
  nlohmann::json input = nlohmann::json::array();
  for (uint32_t i = 0; i < 8 && 4 * (i + 1) <= record.bytes && record.input != nullptr; ++i) {
    input.push_back(GetU32(record.input + 4 * i));
  }
  nlohmann::json line = {{"dev", record.dev},      {"index", record.index}, {"event", record.event},
                         {"code", record.code},    {"input", input},        {"bytes", record.bytes},
                         {"result", record.result}};
  if (record.slot >= 0) line["slot"] = record.slot;
  std::string text = line.dump() + "\n";
  std::lock_guard lock(mutex_);
  if (!file_) return;
  fwrite(text.data(), 1, text.size(), file_.get());
  fflush(file_.get());
}

}  // namespace zelvo::devices

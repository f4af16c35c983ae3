// The commands' side of the service's control socket: one connection, one
// request and its answer at a time. Used by the command's one thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "SocketIo.h"

namespace zelvo::devices {

class ControlClient {
 public:
  // Connects to the control socket under the runtime directory; false, having
  // said on stderr that the service is not running (as every command says
  // it), when no service listens there.
  bool Connect();

  // Sends `request` and waits for its answer, as long as the service takes.
  // True when the service answered "ok"; otherwise false with `*error` set to
  // the service's reason or to the broken connection. `payload` may be null
  // when the answer's bytes are not wanted.
  bool Ask(const nlohmann::json& request, nlohmann::json* answer, std::vector<uint8_t>* payload,
           std::string* error);

 private:
  UniqueFd fd_;
};

}  // namespace zelvo::devices

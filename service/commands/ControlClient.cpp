/*
 * Holds a command's connection to the service and carries one JSON exchange at a time over it.
 * Connect must have succeeded before Ask can; a failed exchange drops the connection, while a
 * refusal leaves it open for another request.
 */
#include "commands/ControlClient.h"

#include <cstdio>

#include "ControlChannel.h"
#include "ServicePaths.h"

namespace zelvo::devices {

bool ControlClient::Connect() {
  ServicePaths paths;
  // A refused runtime folder holds no service of ours.
  if (!paths.runtime.empty()) fd_ = ConnectUnix(paths.ControlSocket());
  if (!fd_) fprintf(stderr, "zelvo-devices: the device service is not running\n");
  return static_cast<bool>(fd_);
}

bool ControlClient::Ask(const nlohmann::json& request, nlohmann::json* answer,
                        std::vector<uint8_t>* payload, std::string* error) {
  // Gives ReceiveMessage a place for the answer's bytes when the caller passes no payload.
  std::vector<uint8_t> unwanted;
  if (!fd_ || !SendMessage(fd_.get().value, request) ||
      !ReceiveMessage(fd_.get().value, answer, payload != nullptr ? payload : &unwanted)) {
    *error = "the device service closed the connection";
    // After a half-finished exchange the stream's position is unknown, so later calls must fail at
    // once rather than read on from there.
    fd_.reset();
    return false;
  }
  // Looked at without get<>() so an odd answer cannot throw.
  auto ok = answer->find("ok");
  if (ok != answer->end() && *ok == true) return true;
  auto reason = answer->find("error");
  *error = reason != answer->end() && reason->is_string() ? reason->get<std::string>() : "refused";
  return false;
}

}  // namespace zelvo::devices

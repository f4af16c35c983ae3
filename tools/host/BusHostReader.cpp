/*
 * Builds a HostReport from blocking bus calls made one after another. Read connects, checks that
 * the service name has an owner, takes the camera paths from the manager's Cameras, and has
 * ReadCamera fetch Index, Status and Phones for each path through Property. A failed step ends the
 * whole read with one sentence in the report and no engines, so a report marked good covers each
 * camera listed.
 */
#include "BusHostReader.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

#include "BusNames.h"

namespace zelvo::host {
namespace {

// Five seconds in microseconds, the limit for one method call and not for the sequence of them.
constexpr uint64_t kCallTimeoutUs = 5'000'000;

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
};

// The service's own sentence wins over the errno text, since it says more. `r` must be a negative
// errno value, as sd-bus returns it.
std::string Why(const BusError& error, int r) {
  if (error.e.message != nullptr && *error.e.message != '\0') return error.e.message;
  return strerror(-r);
}

// One property of the service's object `path`; false with `why`.
bool Property(sd_bus* bus, const std::string& path, const char* interface, const char* name,
              const char* type, Message* reply, std::string* why) {
  BusError error;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_get_property(bus, bus::kName, path.c_str(), interface, name, &error.e, &raw, type);
  // Frees the message held from an earlier property, so strings read out of that one are dead from
  // here on.
  reply->reset(raw);
  if (r < 0) *why = std::string("cannot read ") + name + " of " + path + ": " + Why(error, r);
  return r >= 0;
}

// Status and Phones of one camera into `engine`; false with `why`.
bool ReadCamera(sd_bus* bus, const std::string& path, HostEngine* engine, std::string* why) {
  Message reply;
  if (!Property(bus, path, bus::kCameraInterface, "Index", "u", &reply, why)) return false;
  uint32_t index = 0;
  if (sd_bus_message_read(reply.get(), "u", &index) < 0) {
    *why = "a malformed Index of " + path;
    return false;
  }
  engine->index = static_cast<int32_t>(index);
  if (!Property(bus, path, bus::kCameraInterface, "Status", "i", &reply, why)) return false;
  // Starts at -1, the same value the service gives for a camera without a status.
  int32_t status = -1;
  if (sd_bus_message_read(reply.get(), "i", &status) < 0) {
    *why = "a malformed Status of " + path;
    return false;
  }
  // -1 until the engine's first status, which EOpen brings.
  engine->opened = status >= 0;
  if (status >= 0) engine->status = status;
  if (!Property(bus, path, bus::kCameraInterface, "Phones", "a(sssb)", &reply, why)) return false;
  int r = sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, "(sssb)");
  const char *key = nullptr, *name = nullptr, *transport = nullptr;
  int inUse = 0;
  // A read gives 1 for a row, 0 at the end of the array and a negative value for a malformed one,
  // which skips the exit below and fails the camera. The transport has to be read to match the
  // row's type, though it is not reported.
  while (r >= 0 &&
         (r = sd_bus_message_read(reply.get(), "(sssb)", &key, &name, &transport, &inUse)) > 0) {
    engine->phones.push_back({key, name, inUse != 0});
  }
  if (r >= 0) r = sd_bus_message_exit_container(reply.get());
  if (r < 0) {
    *why = "a malformed Phones of " + path;
    return false;
  }
  return true;
}

}  // namespace

HostReport BusHostReader::Read() {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_user(&raw);
  std::unique_ptr<sd_bus, BusDeleter> bus(raw);
  if (r < 0) return {false, std::string("no session bus: ") + strerror(-r), {}};
  sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUs);
  // Looking must not start the service by bus activation.
  BusError error;
  sd_bus_message* rawReply = nullptr;
  r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &error.e, &rawReply, "s",
                         bus::kName);
  Message reply(rawReply);
  // sd-bus writes a "b" into an int, not a bool.
  int owned = 0;
  if (r >= 0) r = sd_bus_message_read(reply.get(), "b", &owned);
  if (r < 0) return {false, "cannot ask the session bus: " + Why(error, r), {}};
  if (!owned) {
    return {false,
            std::string("no zelvo-host --daemon serves ") + bus::kName + " on the session bus",
            {}};
  }
  HostReport report{true, "", {}};
  std::string why;
  if (!Property(bus.get(), bus::kManagerPath, bus::kManagerInterface, "Cameras", "ao", &reply,
                &why)) {
    return {false, why, {}};
  }
  r = sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, "o");
  std::vector<std::string> paths;
  const char* path = nullptr;
  while (r >= 0 && (r = sd_bus_message_read(reply.get(), "o", &path)) > 0) paths.emplace_back(path);
  if (r < 0) return {false, "a malformed Cameras of the daemon", {}};
  for (const std::string& camera : paths) {
    HostEngine engine;
    // One unreadable camera drops the engines gathered so far: the caller gets the reason, not a
    // partial list.
    if (!ReadCamera(bus.get(), camera, &engine, &why)) return {false, why, {}};
    report.engines.push_back(std::move(engine));
  }
  return report;
}

}  // namespace zelvo::host

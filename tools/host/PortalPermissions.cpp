/*
 * Asks the permission store for the camera entry with one blocking Lookup call and sorts the
 * outcome into the kinds of CameraPermissions::Found, with the bus's own text as the detail. A
 * good reply is unpacked into a map from app id to permission strings. The small deleter types
 * hand each sd-bus object back on every return path. The reset command is only built as text here;
 * nothing in this code runs it.
 */
#include "PortalPermissions.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zelvo::host {
namespace {

constexpr const char* kStoreName = "org.freedesktop.impl.portal.PermissionStore";
constexpr const char* kStorePath = "/org/freedesktop/impl/portal/PermissionStore";
constexpr uint64_t kCallTimeoutUs = 5'000'000;

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
// Frees the name and message a failed call leaves in the error, so both must be copied before this
// goes out of scope.
struct ErrorHolder {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~ErrorHolder() { sd_bus_error_free(&error); }
};
struct StrvDeleter {
  void operator()(char** strv) const {
    for (char** s = strv; *s != nullptr; ++s) free(*s);
    free(strv);
  }
};

// Inside single quotes a POSIX shell takes everything literally except the quote itself, so each
// one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Reads the a{sas} of a Lookup reply into `apps`; a negative errno on a
// malformed reply.
int ReadApps(sd_bus_message* reply, std::map<std::string, std::vector<std::string>>* apps) {
  int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "{sas}");
  if (r < 0) return r;
  // Entering gives a positive number for an entry, 0 at the end of the array and a negative errno
  // on failure, hence the second look at `r` after the loop.
  while ((r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_DICT_ENTRY, "sas")) > 0) {
    const char* app = nullptr;
    if ((r = sd_bus_message_read(reply, "s", &app)) < 0) return r;
    char** raw = nullptr;
    if ((r = sd_bus_message_read_strv(reply, &raw)) < 0) return r;
    // The caller owns the array and its strings, while `app` belongs to the message and is copied
    // as the map key. An empty list may come back as null, which the loop allows for; the app then
    // stays in the map with no permissions.
    std::unique_ptr<char*, StrvDeleter> strv(raw);
    std::vector<std::string>& permissions = (*apps)[app];
    for (char** s = strv.get(); s != nullptr && *s != nullptr; ++s) permissions.emplace_back(*s);
    if ((r = sd_bus_message_exit_container(reply)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(reply);
}

}  // namespace

CameraPermissions ReadCameraPermissions() {
  CameraPermissions result;
  sd_bus* raw = nullptr;
  int r = sd_bus_open_user(&raw);
  std::unique_ptr<sd_bus, BusDeleter> bus(raw);
  if (r < 0) {
    result.found = CameraPermissions::Found::kNoBus;
    result.detail = strerror(-r);
    return result;
  }
  sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUs);
  ErrorHolder error;
  sd_bus_message* rawReply = nullptr;
  r = sd_bus_call_method(bus.get(), kStoreName, kStorePath, kStoreName, "Lookup", &error.error,
                         &rawReply, "ss", "devices", "camera");
  // Declared after `bus` and `error`, so the reply is released first and the connection last.
  std::unique_ptr<sd_bus_message, MessageDeleter> reply(rawReply);
  if (r < 0) {
    const char* name = error.error.name != nullptr ? error.error.name : "";
    result.detail = error.error.message != nullptr ? error.error.message : strerror(-r);
    if (strcmp(name, "org.freedesktop.portal.Error.NotFound") == 0) {
      result.found = CameraPermissions::Found::kNoEntry;
    } else if (strcmp(name, SD_BUS_ERROR_SERVICE_UNKNOWN) == 0 ||
               strcmp(name, SD_BUS_ERROR_NAME_HAS_NO_OWNER) == 0) {
      result.found = CameraPermissions::Found::kNoStore;
    } else if (error.error.name == nullptr && (r == -ECONNREFUSED || r == -ENOENT)) {
      result.found = CameraPermissions::Found::kNoBus;
    } else {
      result.found = CameraPermissions::Found::kFailed;
    }
    return result;
  }
  // Only the leading a{sas} is read; the variant after it is left alone. Entries read before an
  // error are dropped below, so a failed result never carries half a list.
  if ((r = ReadApps(reply.get(), &result.apps)) < 0) {
    result.found = CameraPermissions::Found::kFailed;
    result.detail = std::string("a reply that is not a{sas}v: ") + strerror(-r);
    result.apps.clear();
    return result;
  }
  result.found = CameraPermissions::Found::kEntry;
  return result;
}

std::string CameraPermissionResetCommand(const std::string& app) {
  return std::string("busctl --user call ") + kStoreName + " " + kStorePath + " " + kStoreName +
         " DeletePermission sss devices camera " + ShellQuoted(app);
}

}  // namespace zelvo::host

// The camera permissions the desktop portal has stored: xdg-desktop-portal
// keeps, per program (its app id), "yes" or "no" under table "devices", id
// "camera" of its permission store (org.freedesktop.impl.portal.PermissionStore
// on the session bus). One closed dialog stores "no", and from then on the
// portal refuses that program the camera without asking: a browser in a
// sandbox then sees no camera at all.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zelvo::host {

struct CameraPermissions {
  enum class Found {
    kEntry,    // the store answered with an entry: `apps`
    kNoEntry,  // the store answered: no program was ever asked
    kNoBus,    // no session bus to ask on
    kNoStore,  // nothing owns the store's name on the bus
    kFailed,   // the call failed otherwise
  };
  Found found = Found::kFailed;
  std::string detail;                                    // the bus's error, one line
  std::map<std::string, std::vector<std::string>> apps;  // app id -> its permissions
};

// Asks the store on the session bus ($DBUS_SESSION_BUS_ADDRESS, else
// $XDG_RUNTIME_DIR/bus). Blocks for at most a few seconds; any thread.
CameraPermissions ReadCameraPermissions();

// The command that takes `app`'s stored camera permission away, so that the
// portal asks again: busctl, which comes with systemd, with the app id quoted
// for a POSIX shell.
std::string CameraPermissionResetCommand(const std::string& app);

}  // namespace zelvo::host

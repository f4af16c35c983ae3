// The webcam service's names on the session bus, as the app calls them.
#pragma once

#include <QLatin1StringView>

namespace zelvo::app::bus {

inline constexpr QLatin1StringView kName("org.zelvo.Webcam1");
inline constexpr QLatin1StringView kManagerPath("/org/zelvo/Webcam1");
inline constexpr QLatin1StringView kManagerInterface("org.zelvo.Webcam1.Manager");
inline constexpr QLatin1StringView kCameraInterface("org.zelvo.Webcam1.Camera");
inline constexpr QLatin1StringView kPropertiesInterface("org.freedesktop.DBus.Properties");

}  // namespace zelvo::app::bus

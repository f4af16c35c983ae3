// The app's icons, drawn here so they need no image plugin: the window's
// icon and the tray's three states. GUI thread.
#pragma once

#include <QIcon>

namespace zelvo::app {

enum class TrayLook { kIdle, kStreaming, kOff };

class Icons {
 public:
  // The icon theme's org.zelvo.Webcam when installed, else the drawn one.
  static QIcon App();
  static QIcon Tray(TrayLook look);
};

}  // namespace zelvo::app

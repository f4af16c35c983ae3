// The running app: the service client, the window and the tray icon (idle,
// streaming or off; open the window, Camera off, Quit). With a tray the app
// lives on when the window closes, and --hidden starts it in the tray; with
// none, closing the window ends it. Quitting leaves the service running.
// GUI thread.
#pragma once

#include <QAction>
#include <QDBusConnection>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <memory>

#include "bus/ServiceClient.h"
#include "model/RememberedPhones.h"
#include "ui/Icons.h"
#include "ui/MainWindow.h"

namespace zelvo::app {

class AppController : public QObject {
  Q_OBJECT

 public:
  // `trayWanted` false keeps the tray icon away (tests, or a desktop
  // without one is taken as such anyway).
  AppController(const QDBusConnection& bus, bool hidden, bool trayWanted = true);
  ~AppController() override;

  MainWindow* Window() const { return window_.get(); }
  ServiceClient* Service() const { return service_.get(); }
  TrayLook Look() const { return look_; }
  QSystemTrayIcon* Tray() const { return tray_.get(); }
  QAction* TrayCameraOff() const { return cameraOff_; }

  void ShowWindow();

 private:
  void UpdateTray();

  std::unique_ptr<RememberedPhones> remembered_;
  std::unique_ptr<ServiceClient> service_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  QAction* cameraOff_ = nullptr;
  TrayLook look_ = TrayLook::kIdle;
};

}  // namespace zelvo::app

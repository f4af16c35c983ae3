/*
 * Wires the service client, the window and the optional tray icon together. Changes of the service
 * or of a camera lead to UpdateTray, which works out the look, the tooltip and the "Camera off"
 * tick afresh from the current state. Whether a tray exists is settled once in the constructor and
 * decides what closing the window does.
 */
#include "ui/AppController.h"

#include <QApplication>

#include "model/StatusWords.h"

namespace zelvo::app {

AppController::AppController(const QDBusConnection& bus, bool hidden, bool trayWanted)
    : remembered_(std::make_unique<RememberedPhones>()),
      service_(std::make_unique<ServiceClient>(bus)),
      window_(std::make_unique<MainWindow>(service_.get(), remembered_.get())) {
  const bool tray = trayWanted && QSystemTrayIcon::isSystemTrayAvailable();
  if (tray) {
    menu_ = std::make_unique<QMenu>();
    QAction* open = menu_->addAction(tr("&Open Zelvo Webcam"));
    connect(open, &QAction::triggered, this, &AppController::ShowWindow);
    cameraOff_ = menu_->addAction(tr("Camera &off"));
    cameraOff_->setCheckable(true);
    // `triggered` comes from the user's click only; the setChecked call in UpdateTray does not
    // raise it, so a refresh sends nothing back to the service.
    connect(cameraOff_, &QAction::triggered, service_.get(), &ServiceClient::SetBlank);
    menu_->addSeparator();
    QAction* quit = menu_->addAction(tr("&Quit (the cameras keep working)"));
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit);
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setContextMenu(menu_.get());
    connect(tray_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
              if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                ShowWindow();
            });
  }
  // This and the next call must agree: with a tray the closed window only hides and the app runs
  // on, without one closing it ends the app.
  window_->SetHidesOnClose(tray);
  QApplication::setQuitOnLastWindowClosed(!tray);

  connect(service_.get(), &ServiceClient::stateChanged, this, [this] { UpdateTray(); });
  connect(service_.get(), &ServiceClient::blankChanged, this, [this] { UpdateTray(); });
  connect(service_.get(), &ServiceClient::camerasChanged, this, [this] {
    for (CameraClient* c : service_->Cameras())
      connect(c, &CameraClient::changed, this, [this] { UpdateTray(); });
    UpdateTray();
  });
  UpdateTray();
  if (tray_) tray_->show();
  // `hidden` is ignored without a tray, as nothing would be left to open the window with.
  if (!hidden || !tray) window_->show();
  // Started last, when the handlers above are connected, so that they see its first signals.
  service_->Start();
}

AppController::~AppController() {
  // The window's pages use the service's cameras: the window goes first.
  window_.reset();
}

void AppController::ShowWindow() {
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void AppController::UpdateTray() {
  bool streaming = false;
  QString tip = tr("Zelvo Webcam");
  // One streaming camera is enough for the streaming look.
  for (CameraClient* c : service_->Cameras()) streaming |= c->Properties().status == 1;
  // The order ranks the states: a stopped service hides the rest, and "camera off" wins over a
  // camera that still reports streaming.
  if (service_->State() != ServiceState::kRunning) {
    look_ = TrayLook::kOff;
    tip += QStringLiteral(": ") + StatusWords::Line(service_->State(), nullptr);
  } else if (service_->Blank()) {
    look_ = TrayLook::kOff;
    tip += QStringLiteral(": ") + tr("camera off");
  } else if (streaming) {
    look_ = TrayLook::kStreaming;
    tip += QStringLiteral(": ") + tr("streaming");
  } else {
    look_ = TrayLook::kIdle;
    tip += QStringLiteral(": ") + tr("looking for phones");
  }
  if (cameraOff_ != nullptr) {
    // A click has already flipped the tick; this sets it to what the service reports.
    cameraOff_->setChecked(service_->Blank());
    cameraOff_->setEnabled(service_->State() == ServiceState::kRunning);
  }
  if (tray_) {
    tray_->setIcon(Icons::Tray(look_));
    tray_->setToolTip(tip);
  }
}

}  // namespace zelvo::app

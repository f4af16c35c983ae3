// The Zelvo Webcam window: a tab per camera, the Troubleshoot page, the
// service's state when it does not run (with the button that starts it),
// "Camera off", "Connect automatically only to phones I have used" and
// "Start at login (in the tray)". Closing it only hides it
// while a tray icon can bring it back. GUI thread.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QList>
#include <QMainWindow>
#include <QPushButton>
#include <QTabWidget>

#include "bus/ServiceClient.h"
#include "model/RememberedPhones.h"
#include "ui/CameraPage.h"
#include "ui/TroubleshootPage.h"

namespace zelvo::app {

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  MainWindow(ServiceClient* service, RememberedPhones* remembered, QWidget* parent = nullptr);

  // Whether closing hides the window (a tray icon is there) or ends the app.
  void SetHidesOnClose(bool hides) { hidesOnClose_ = hides; }

  const QList<CameraPage*>& Pages() const { return pages_; }
  TroubleshootPage* Troubleshoot() const { return troubleshoot_; }
  QTabWidget* Tabs() const { return tabs_; }
  QString ServiceLine() const { return serviceLine_->text(); }
  bool ServiceLineShown() const { return !serviceBar_->isHidden(); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void MakePages();
  void UpdateService();
  void UpdateShownPage();
  void SetOnlyUsed(bool on);

  ServiceClient* service_;
  RememberedPhones* remembered_;
  bool hidesOnClose_ = false;
  QWidget* serviceBar_;
  QLabel* serviceLine_;
  QPushButton* startService_;
  QTabWidget* tabs_;
  QList<CameraPage*> pages_;
  TroubleshootPage* troubleshoot_;
  QCheckBox* cameraOff_;
  QCheckBox* onlyUsed_;
  QCheckBox* autostart_;
};

}  // namespace zelvo::app

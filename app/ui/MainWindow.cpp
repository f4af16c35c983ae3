/*
 * Builds the main window and keeps it in step with the webcam service. The constructor makes the
 * widgets, connects the service's signals and then fills the window through MakePages and
 * UpdateService. After that, a changed camera list rebuilds the tabs, a changed state updates the
 * service bar, and tab changes, showing and hiding go through UpdateShownPage, which tells the
 * pages whether they are on screen. Service reports are put into the check boxes with their
 * signals blocked, so that a report does not come back as a user's command.
 */
#include "ui/MainWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "model/AutostartEntry.h"
#include "model/StatusWords.h"
#include "ui/Icons.h"

namespace zelvo::app {

MainWindow::MainWindow(ServiceClient* service, RememberedPhones* remembered, QWidget* parent)
    : QMainWindow(parent), service_(service), remembered_(remembered) {
  setObjectName(QStringLiteral("mainWindow"));
  setWindowTitle(tr("Zelvo Webcam"));
  setWindowIcon(Icons::App());

  serviceBar_ = new QWidget(this);
  serviceLine_ = new QLabel(serviceBar_);
  serviceLine_->setObjectName(QStringLiteral("serviceStatus"));
  serviceLine_->setWordWrap(true);
  serviceLine_->setAccessibleName(tr("Service status"));
  startService_ = new QPushButton(tr("S&tart the service"), serviceBar_);
  startService_->setObjectName(QStringLiteral("startService"));
  startService_->setAccessibleName(tr("Start the service"));
  auto* bar = new QHBoxLayout(serviceBar_);
  bar->setContentsMargins(0, 0, 0, 0);
  bar->addWidget(serviceLine_, 1);
  bar->addWidget(startService_);

  tabs_ = new QTabWidget(this);
  tabs_->setObjectName(QStringLiteral("tabs"));
  tabs_->setAccessibleName(tr("Cameras"));
  troubleshoot_ = new TroubleshootPage(service_, this);
  troubleshoot_->setObjectName(QStringLiteral("troubleshoot"));
  tabs_->addTab(troubleshoot_, tr("Troubleshoot"));

  cameraOff_ = new QCheckBox(tr("Camera &off (every camera shows a blank picture)"), this);
  cameraOff_->setObjectName(QStringLiteral("cameraOff"));
  cameraOff_->setAccessibleName(tr("Camera off"));
  onlyUsed_ = new QCheckBox(tr("Connect automatically o&nly to phones I have used"), this);
  onlyUsed_->setObjectName(QStringLiteral("onlyUsedPhones"));
  onlyUsed_->setAccessibleName(tr("Connect automatically only to phones I have used"));
  onlyUsed_->setToolTip(
      tr("Other phones on the network are shown but taken only with "
         "\"Use this phone\""));
  autostart_ = new QCheckBox(tr("Start at &login (in the tray)"), this);
  autostart_->setObjectName(QStringLiteral("autostart"));
  autostart_->setAccessibleName(tr("Start at login (in the tray)"));
  // Set before the toggled connection is made below, so reading the present state does not write
  // the autostart entry again.
  autostart_->setChecked(AutostartEntry::Enabled());
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(cameraOff_);
  bottom->addWidget(onlyUsed_);
  bottom->addStretch(1);
  bottom->addWidget(autostart_);

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->addWidget(serviceBar_);
  layout->addWidget(tabs_, 1);
  layout->addLayout(bottom);
  setCentralWidget(central);
  resize(1000, 620);

  connect(startService_, &QPushButton::clicked, service_, &ServiceClient::Activate);
  connect(service_, &ServiceClient::stateChanged, this, [this] { UpdateService(); });
  connect(service_, &ServiceClient::camerasChanged, this, [this] { MakePages(); });
  connect(service_, &ServiceClient::blankChanged, this, [this](bool blank) {
    QSignalBlocker block(cameraOff_);
    cameraOff_->setChecked(blank);
  });
  connect(cameraOff_, &QCheckBox::toggled, service_, &ServiceClient::SetBlank);
  // An empty list means no restriction, so the box is ticked when the list holds a key. Unblocked,
  // the tick would run SetOnlyUsed and send the list of remembered_ over the one just reported.
  connect(service_, &ServiceClient::allowedPhonesChanged, this, [this](const QStringList& keys) {
    QSignalBlocker block(onlyUsed_);
    onlyUsed_->setChecked(!keys.isEmpty());
  });
  connect(onlyUsed_, &QCheckBox::toggled, this, &MainWindow::SetOnlyUsed);
  connect(autostart_, &QCheckBox::toggled, this, [this](bool on) {
    QString error;
    // When the entry cannot be set, the box goes back to its former state and the reason becomes
    // its tooltip; the blocker keeps that step back from calling Set a second time.
    if (!AutostartEntry::Set(on, QCoreApplication::applicationFilePath(), &error)) {
      QSignalBlocker block(autostart_);
      autostart_->setChecked(!on);
      autostart_->setToolTip(error);
    }
  });
  connect(tabs_, &QTabWidget::currentChanged, this, [this] { UpdateShownPage(); });
  MakePages();
  UpdateService();
}

// Replaces the camera tabs with one per camera of the service. Removing a tab can change the
// current one and so run UpdateShownPage while pages_ still lists the old pages; deleteLater keeps
// those objects alive until control is back in the event loop.
void MainWindow::MakePages() {
  for (CameraPage* page : pages_) {
    tabs_->removeTab(tabs_->indexOf(page));
    page->deleteLater();
  }
  pages_.clear();
  int at = 0;
  for (CameraClient* camera : service_->Cameras()) {
    auto* page = new CameraPage(service_, camera, remembered_, tabs_);
    // Two cameras without names give the tabs "Zelvo Webcam" and "#2"; inserting at 0, 1 and so on
    // keeps Troubleshoot last.
    const QString title = [camera, at] {
      const QString& name = camera->Properties().name;
      return name.isEmpty() ? (at == 0 ? tr("Zelvo Webcam") : tr("#%1").arg(at + 1)) : name;
    }();
    tabs_->insertTab(at++, page, title);
    pages_.push_back(page);
    connect(page, &CameraPage::phoneChosen, this, [this] {
      // With the restriction on, the service gets the list anew, as remembered_ has it at this
      // moment.
      if (onlyUsed_->isChecked()) service_->SetAllowedPhones(remembered_->Chosen());
    });
    // The name arrives with the camera's first properties; every change of
    // any camera can change what the others say ("in use by camera #2").
    connect(camera, &CameraClient::changed, this, [this, page, camera] {
      const int index = tabs_->indexOf(page);
      if (index >= 0 && !camera->Properties().name.isEmpty())
        tabs_->setTabText(index, camera->Properties().name);
      for (CameraPage* other : pages_) {
        if (other != page) other->Update();
      }
    });
  }
  if (!pages_.isEmpty()) tabs_->setCurrentIndex(0);
  // Called directly because setCurrentIndex emits nothing when the index is already the current
  // one.
  UpdateShownPage();
}

void MainWindow::SetOnlyUsed(bool on) {
  if (!on) {
    service_->SetAllowedPhones({});
    return;
  }
  const QStringList chosen = remembered_->Chosen();
  if (chosen.isEmpty()) {
    // An empty list would let engines take any phone: nothing to restrict to yet.
    QSignalBlocker block(onlyUsed_);
    // Unblocked, this would call SetOnlyUsed again with false and send the empty list.
    onlyUsed_->setChecked(false);
    onlyUsed_->setToolTip(tr("Choose a phone with \"Use this phone\" first"));
    return;
  }
  service_->SetAllowedPhones(chosen);
}

void MainWindow::UpdateService() {
  const ServiceState state = service_->State();
  QString line = StatusWords::Line(state, nullptr);
  if (state == ServiceState::kNotRunning && !service_->StartError().isEmpty())
    line += QLatin1Char(' ') + tr("(It could not be started: %1)").arg(service_->StartError());
  serviceLine_->setText(line);
  serviceBar_->setVisible(state != ServiceState::kRunning);
  startService_->setVisible(state == ServiceState::kNotRunning);
  cameraOff_->setEnabled(state == ServiceState::kRunning);
  onlyUsed_->setEnabled(state == ServiceState::kRunning);
  for (CameraPage* page : pages_) page->Update();
  // Run() makes no checks while the service is down, so an open Troubleshoot page gets them as
  // soon as it runs.
  if (state == ServiceState::kRunning && tabs_->currentWidget() == troubleshoot_)
    troubleshoot_->Run();
}

void MainWindow::UpdateShownPage() {
  const bool visible = isVisible();
  // At most one page gets true, and none does while the window is hidden.
  for (CameraPage* page : pages_) page->SetShown(visible && tabs_->currentWidget() == page);
  if (visible && tabs_->currentWidget() == troubleshoot_) troubleshoot_->Run();
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  UpdateShownPage();
}

void MainWindow::hideEvent(QHideEvent* event) {
  QMainWindow::hideEvent(event);
  UpdateShownPage();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (hidesOnClose_) {
    hide();
    // Ignoring the event tells Qt the window was not closed; hide() has already run hideEvent,
    // which passes false to the pages.
    event->ignore();
    return;
  }
  event->accept();
  QCoreApplication::quit();
}

}  // namespace zelvo::app

// The webcam service as the app sees it: whether it runs (starting it by bus
// activation), the manager's properties and one CameraClient per camera.
// When the service leaves the bus its cameras go; when its name comes back
// they are read afresh. GUI thread.
#pragma once

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>

#include "bus/CameraClient.h"
#include "model/BusTypes.h"
#include "model/StatusWords.h"

namespace zelvo::app {

class ServiceClient : public QObject {
  Q_OBJECT

 public:
  explicit ServiceClient(const QDBusConnection& bus, QObject* parent = nullptr);

  // Looks for the service; when no one owns its name, asks the bus to start it.
  void Start();
  // Asks the bus to start the service (the "Start the service" button).
  void Activate();

  const QDBusConnection& Bus() const { return bus_; }
  ServiceState State() const { return state_; }
  // Why the last start failed, in the bus's words ("" when it did not).
  const QString& StartError() const { return startError_; }
  const QList<CameraClient*>& Cameras() const { return cameras_; }
  bool Blank() const { return blank_; }
  const QString& Version() const { return version_; }
  // The phones engines may claim by themselves; empty: any phone.
  const QStringList& AllowedPhones() const { return allowed_; }
  // Phone key -> index of the camera using it, over all cameras.
  QMap<QString, int> Owners() const;

  void SetBlank(bool blank);
  void SetAllowedPhones(const QStringList& keys);
  void Refresh();
  // Diagnose(): `done` gets the checks, or an empty list and the error.
  void Diagnose(std::function<void(const CheckList&, const QString& error)> done);

 signals:
  void stateChanged();
  // The list of cameras was made anew (after the service (re)appeared).
  void camerasChanged();
  void blankChanged(bool blank);
  // Also told when setting them failed, so a switch goes back.
  void allowedPhonesChanged(const QStringList& keys);
  void callFailed(const QString& what);

 private slots:
  void OnManagerPropertiesChanged(const QString& interface, const QVariantMap& changedValues,
                                  const QStringList& invalidated);

 private:
  void OnOwned();
  void OnGone();
  void LoadManager();
  void SetState(ServiceState state);
  void MakeCameras(const QStringList& paths);

  QDBusConnection bus_;
  QDBusServiceWatcher watcher_;
  ServiceState state_ = ServiceState::kStarting;
  QString startError_;
  QString version_;
  bool blank_ = false;
  QStringList allowed_;
  QList<CameraClient*> cameras_;
  QStringList cameraPaths_;
  int generation_ = 0;  // of the service's appearance, so late answers of a gone one are dropped
};

}  // namespace zelvo::app

/*
 * Follows the service's name on the bus and keeps a copy of the manager's properties with a list
 * of camera clients. Start(), the name watcher and the answer to Activate() all lead to OnOwned(),
 * which reads the manager; only when that read succeeds does the state become kRunning. Full reads
 * and change signals share OnManagerPropertiesChanged(), which rebuilds the cameras through
 * MakeCameras(). The setters leave the copy untouched and wait for the service to report the new
 * value.
 */
#include "bus/ServiceClient.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include "bus/BusNames.h"
#include "bus/Variants.h"

namespace zelvo::app {

ServiceClient::ServiceClient(const QDBusConnection& bus, QObject* parent)
    : QObject(parent),
      bus_(bus),
      watcher_(
          bus::kName, bus,
          QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration) {
  // QtDBus can unpack the service's own record types only once they are registered, so this comes
  // before the first call.
  RegisterBusTypes();
  connect(&watcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] { OnOwned(); });
  connect(&watcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this] { OnGone(); });
  // Connected once, by name, so it also covers a service that starts later or restarts.
  bus_.connect(bus::kName, bus::kManagerPath, bus::kPropertiesInterface,
               QStringLiteral("PropertiesChanged"), this,
               SLOT(OnManagerPropertiesChanged(QString, QVariantMap, QStringList)));
}

void ServiceClient::SetState(ServiceState state) {
  // Told even when the state stays: the start error may have changed.
  state_ = state;
  emit stateChanged();
}

void ServiceClient::Start() {
  // Tested first because the question below goes through the bus's own interface, which needs a
  // live connection.
  if (!bus_.isConnected()) {
    // stateChanged() carries no reason, so the error is stored before SetState() tells listeners.
    startError_ = tr("there is no session bus: %1").arg(bus_.lastError().message());
    SetState(ServiceState::kNotRunning);
    return;
  }
  if (bus_.interface()->isServiceRegistered(bus::kName)) {
    OnOwned();
  } else {
    Activate();
  }
}

// Also works while the service is running: the state drops to kStarting, the bus answers that the
// name is already owned, and OnOwned() reads the manager again although the name watcher saw no
// change.
void ServiceClient::Activate() {
  startError_.clear();
  SetState(ServiceState::kStarting);
  QDBusMessage start = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("StartServiceByName"));
  // StartServiceByName takes a string and a uint32 of flags, hence 0u rather than a plain 0.
  start << QString(bus::kName) << 0u;
  // The service may take a few seconds to open its cameras.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(start, 60000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (w->isError()) {
      startError_ = w->error().message();
      // The service may have come up while this call was failing, for example by timeout; a
      // running state is not taken back.
      if (state_ != ServiceState::kRunning) {
        SetState(ServiceState::kNotRunning);
      }
      return;
    }
    // Started, or already running: the name watcher or this finds it.
    if (state_ != ServiceState::kRunning && bus_.interface()->isServiceRegistered(bus::kName))
      OnOwned();
  });
}

// May run twice for one start, from the name watcher and from Activate()'s answer. Until the
// manager has answered, the second run raises generation_ again, so only the later read counts;
// after that the state test ends it at once.
void ServiceClient::OnOwned() {
  if (state_ == ServiceState::kRunning) return;
  startError_.clear();
  ++generation_;
  LoadManager();
}

// Raising generation_ drops a manager read still under way, which could otherwise set kRunning for
// a service that has gone. The cameras go before the state is told, so listeners to stateChanged()
// find an empty list.
void ServiceClient::OnGone() {
  ++generation_;
  MakeCameras({});
  SetState(ServiceState::kNotRunning);
}

void ServiceClient::LoadManager() {
  QDBusMessage get = QDBusMessage::createMethodCall(
      bus::kName, bus::kManagerPath, bus::kPropertiesInterface, QStringLiteral("GetAll"));
  get << QString(bus::kManagerInterface);
  const int generation = generation_;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(get), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, generation](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            if (generation != generation_) return;
            QDBusPendingReply<QVariantMap> reply = *w;
            if (reply.isError()) {
              startError_ = reply.error().message();
              SetState(ServiceState::kNotRunning);
              return;
            }
            // The empty third argument keeps this from asking for yet another read. Cameras are
            // made here, before kRunning is announced.
            OnManagerPropertiesChanged(bus::kManagerInterface, reply.value(), {});
            SetState(ServiceState::kRunning);
          });
}

void ServiceClient::OnManagerPropertiesChanged(const QString& interface,
                                               const QVariantMap& changedValues,
                                               const QStringList& invalidated) {
  if (interface != bus::kManagerInterface) return;
  if (!invalidated.isEmpty()) LoadManager();
  // The map is walked in key order: in a full answer AllowedPhones and Blank are stored before
  // Cameras triggers camerasChanged(), and Version after it.
  for (auto it = changedValues.begin(); it != changedValues.end(); ++it) {
    if (it.key() == QLatin1String("Version")) {
      version_ = FromVariant<QString>(it.value());
    } else if (it.key() == QLatin1String("Blank")) {
      const bool blank = FromVariant<bool>(it.value());
      // Told only on a real change, so a full read repeating the same value stays quiet.
      if (blank != blank_) {
        blank_ = blank;
        emit blankChanged(blank_);
      }
    } else if (it.key() == QLatin1String("AllowedPhones")) {
      const QStringList keys = FromVariant<QStringList>(it.value());
      if (keys != allowed_) {
        allowed_ = keys;
        emit allowedPhonesChanged(allowed_);
      }
    } else if (it.key() == QLatin1String("Cameras")) {
      QStringList paths;
      for (const QDBusObjectPath& p : FromVariant<QList<QDBusObjectPath>>(it.value()))
        paths << p.path();
      MakeCameras(paths);
    }
  }
}

// Pointers taken from Cameras() must be given up at camerasChanged(). The new clients have only
// sent their first read by then, so their properties are still defaults until Loaded().
void ServiceClient::MakeCameras(const QStringList& paths) {
  // The same paths in the same order keep the existing clients and their values. An empty list
  // always goes through, which clears cameraPaths_; a service returning with the same paths
  // therefore gets new clients.
  if (paths == cameraPaths_ && !paths.isEmpty()) return;
  // Deleted later, as one of these clients may be in the middle of emitting a signal.
  for (CameraClient* c : cameras_) c->deleteLater();
  cameras_.clear();
  cameraPaths_ = paths;
  for (const QString& path : paths) {
    auto* camera = new CameraClient(bus_, path, this);
    connect(camera, &CameraClient::callFailed, this, &ServiceClient::callFailed);
    cameras_.push_back(camera);
  }
  emit camerasChanged();
}

// Cameras with keys "a", "" and "b" at indexes 0, 1 and 2 give a->0 and b->2. Should two cameras
// report the same key, the later one in the list wins.
QMap<QString, int> ServiceClient::Owners() const {
  QMap<QString, int> owners;
  for (const CameraClient* c : cameras_) {
    const CameraProperties& p = c->Properties();
    if (!p.phoneKey.isEmpty()) owners.insert(p.phoneKey, static_cast<int>(p.index));
  }
  return owners;
}

void ServiceClient::SetBlank(bool blank) {
  QDBusMessage set = QDBusMessage::createMethodCall(
      bus::kName, bus::kManagerPath, bus::kPropertiesInterface, QStringLiteral("Set"));
  // Set expects a variant as its third argument; without the QDBusVariant wrapper the value would
  // go out as a bare boolean.
  set << QString(bus::kManagerInterface) << QStringLiteral("Blank")
      << QVariant::fromValue(QDBusVariant(blank));
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(set), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (w->isError()) {
      emit callFailed(w->error().message());
      emit blankChanged(blank_);  // the switch goes back to what the service has
    }
  });
}

// Replaces the whole list. As in SetBlank(), allowed_ changes only through the service's report,
// so on an error it still holds the value to go back to.
void ServiceClient::SetAllowedPhones(const QStringList& keys) {
  QDBusMessage set = QDBusMessage::createMethodCall(
      bus::kName, bus::kManagerPath, bus::kPropertiesInterface, QStringLiteral("Set"));
  set << QString(bus::kManagerInterface) << QStringLiteral("AllowedPhones")
      << QVariant::fromValue(QDBusVariant(keys));
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(set), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (w->isError()) {
      emit callFailed(w->error().message());
      emit allowedPhonesChanged(allowed_);
    }
  });
}

void ServiceClient::Refresh() {
  QDBusMessage call = QDBusMessage::createMethodCall(
      bus::kName, bus::kManagerPath, bus::kManagerInterface, QStringLiteral("Refresh"));
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (w->isError()) emit callFailed(w->error().message());
  });
}

// `done` must be callable and runs later from the event loop, once, with an empty error text on
// success. If this client is destroyed first, the watcher goes with it and `done` is not called.
void ServiceClient::Diagnose(std::function<void(const CheckList&, const QString&)> done) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      bus::kName, bus::kManagerPath, bus::kManagerInterface, QStringLiteral("Diagnose"));
  // The checks ask the network and the device service: allow them time.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 60000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [done = std::move(done)](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            QDBusPendingReply<CheckList> reply = *w;
            if (reply.isError()) {
              done({}, reply.error().message());
              return;
            }
            done(reply.value(), QString());
          });
}

}  // namespace zelvo::app

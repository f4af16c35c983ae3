/*
 * Mirrors one camera object of the service in properties_ and sends it commands. Construction
 * subscribes to change signals and then asks for all values; both kinds of message go through
 * Apply(), which stores them and emits changed() once a full read has succeeded. Commands go out
 * through Call() and leave properties_ alone: a new value shows up when the service reports it.
 */
#include "bus/CameraClient.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "bus/BusNames.h"
#include "bus/Variants.h"

namespace zelvo::app {

CameraClient::CameraClient(const QDBusConnection& bus, const QString& path, QObject* parent)
    : QObject(parent), bus_(bus), path_(path) {
  // Subscribed before Load(), so a change falling between the two is not lost. The slot is found
  // by its text signature at run time, so a new name or parameter list must be repeated here.
  bus_.connect(bus::kName, path_, bus::kPropertiesInterface, QStringLiteral("PropertiesChanged"),
               this, SLOT(OnPropertiesChanged(QString, QVariantMap, QStringList)));
  Load();
}

void CameraClient::Load() {
  QDBusMessage get = QDBusMessage::createMethodCall(bus::kName, path_, bus::kPropertiesInterface,
                                                    QStringLiteral("GetAll"));
  get << QString(bus::kCameraInterface);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(get), this);
  // The watcher is a child of this object, so no answer is handled once the client is destroyed.
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    QDBusPendingReply<QVariantMap> reply = *w;
    if (reply.isError()) {
      emit callFailed(reply.error().message());
      return;
    }
    // Set before Apply(), which would otherwise store the first values without emitting changed().
    loaded_ = true;
    Apply(reply.value());
  });
}

// Takes a full or a partial set: properties absent from `values` keep what they had, unknown names
// are skipped, and one changed() covers the whole batch.
void CameraClient::Apply(const QVariantMap& values) {
  CameraProperties& p = properties_;
  for (auto it = values.begin(); it != values.end(); ++it) {
    const QString& name = it.key();
    const QVariant& v = it.value();
    if (name == QLatin1String("Index"))
      p.index = FromVariant<uint>(v);
    else if (name == QLatin1String("Name"))
      p.name = FromVariant<QString>(v);
    else if (name == QLatin1String("Status"))
      p.status = FromVariant<int>(v);
    else if (name == QLatin1String("StatusText"))
      p.statusText = FromVariant<QString>(v);
    else if (name == QLatin1String("Phones"))
      p.phones = FromVariant<PhoneList>(v);
    else if (name == QLatin1String("PhoneKey"))
      p.phoneKey = FromVariant<QString>(v);
    else if (name == QLatin1String("VideoWidth"))
      p.videoWidth = FromVariant<uint>(v);
    else if (name == QLatin1String("VideoHeight"))
      p.videoHeight = FromVariant<uint>(v);
    else if (name == QLatin1String("FormatIndex"))
      p.formatIndex = FromVariant<int>(v);
    else if (name == QLatin1String("Formats"))
      p.formats = FromVariant<FormatList>(v);
    else if (name == QLatin1String("Controls"))
      p.controls = FromVariant<ControlValues>(v);
  }
  // A change signal can arrive ahead of the first full answer; it is stored but not announced
  // while other fields still hold defaults.
  if (loaded_) emit changed();
}

void CameraClient::OnPropertiesChanged(const QString& interface, const QVariantMap& changedValues,
                                       const QStringList& invalidated) {
  if (interface != bus::kCameraInterface) return;
  Apply(changedValues);
  // A property sent without its value: read them all again.
  if (!invalidated.isEmpty()) Load();
}

// Only errors are reported; a successful answer is dropped.
void CameraClient::Call(const QString& method, const QVariantList& arguments) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(bus::kName, path_, bus::kCameraInterface, method);
  call.setArguments(arguments);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (w->isError()) emit callFailed(w->error().message());
  });
}

void CameraClient::SelectPhone(const QString& key) {
  Call(QStringLiteral("SelectPhone"), {key});
}

void CameraClient::SetVideoFormat(int index) {
  // The int goes out as a D-Bus int32; another C++ type here would change the call's signature.
  Call(QStringLiteral("SetVideoFormat"), {QVariant::fromValue(index)});
}

void CameraClient::ButtonEvent(int control, int value) {
  Call(QStringLiteral("ButtonEvent"), {QVariant::fromValue(control), QVariant::fromValue(value)});
}

void CameraClient::Focus(double x, double y) {
  Call(QStringLiteral("Focus"), {QVariant::fromValue(x), QVariant::fromValue(y)});
}

void CameraClient::MakeActive() {
  Call(QStringLiteral("MakeActive"), {});
}

}  // namespace zelvo::app

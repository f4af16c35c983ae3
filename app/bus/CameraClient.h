// One camera of the webcam service (/org/zelvo/Webcam1/CameraN): its
// properties, kept current from PropertiesChanged, and its methods, all
// called asynchronously so the window never waits on the bus. GUI thread.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include "model/BusTypes.h"

namespace zelvo::app {

struct CameraProperties {
  uint index = 0;
  QString name;
  int status = -1;  // -1 until the service has told
  QString statusText;
  PhoneList phones;
  QString phoneKey;
  uint videoWidth = 0, videoHeight = 0;
  int formatIndex = 0;
  FormatList formats;
  ControlValues controls;
};

class CameraClient : public QObject {
  Q_OBJECT

 public:
  CameraClient(const QDBusConnection& bus, const QString& path, QObject* parent = nullptr);

  const QString& Path() const { return path_; }
  const CameraProperties& Properties() const { return properties_; }
  // True once the first GetAll has answered.
  bool Loaded() const { return loaded_; }

  void SelectPhone(const QString& key);
  void SetVideoFormat(int index);
  void ButtonEvent(int control, int value);
  void Focus(double x, double y);
  void MakeActive();

  // Applies a{sv} of property values (GetAll's answer, or PropertiesChanged).
  void Apply(const QVariantMap& values);

 signals:
  // Some property changed (or the first values arrived).
  void changed();
  // A call was refused: the service's sentence (or the bus's).
  void callFailed(const QString& what);

 private slots:
  void OnPropertiesChanged(const QString& interface, const QVariantMap& changedValues,
                           const QStringList& invalidated);

 private:
  void Call(const QString& method, const QVariantList& arguments);
  void Load();

  QDBusConnection bus_;
  QString path_;
  CameraProperties properties_;
  bool loaded_ = false;
};

}  // namespace zelvo::app

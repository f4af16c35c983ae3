// The words the window shows for the service's and a camera's state: the
// status line and each phone's line in the list. Pure functions of what the
// bus reported; any thread.
#pragma once

#include <QCoreApplication>
#include <QMap>
#include <QString>

#include "model/BusTypes.h"

namespace zelvo::app {

enum class ServiceState {
  kStarting,    // asked the bus to start it, no answer yet
  kNotRunning,  // no one owns the name (activation failed or it was stopped)
  kRunning,     // the name is owned and the cameras are read
};

// What a camera reported, as far as the status line needs it.
struct CameraFacts {
  int status = 0;      // the engine's status code: 0 idle, 1 streaming, 3 open failed
  QString statusText;  // the service's own words, used for the reason an open failed
  QString phoneKey;    // the phone this camera uses, "" for none
  PhoneList phones;
  uint videoWidth = 0, videoHeight = 0;
  double fps = 0;  // measured from the preview; 0 when not known
  // Phone key -> index of the camera that uses it, for every camera.
  QMap<QString, int> owners;
  int index = 0;  // this camera's index
};

class StatusWords {
  Q_DECLARE_TR_FUNCTIONS(StatusWords)

 public:
  // The status line of the camera (null: the service has no camera to show).
  static QString Line(ServiceState service, const CameraFacts* camera);
  // "Pixel 8 · Wi-Fi · in use by this camera"
  static QString PhoneLine(const PhoneItem& phone, const CameraFacts& camera);
  // "Wi-Fi", "USB", or the transport's own name.
  static QString Transport(const QString& transport);
  // The name of the phone with that key in the camera's list, "" when absent.
  static QString PhoneName(const CameraFacts& camera, const QString& key);
};

}  // namespace zelvo::app

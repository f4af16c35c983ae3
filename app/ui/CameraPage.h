// The page of one camera: preview, status line, phone list, resolution and
// the phone's controls. It opens the camera's preview while it is shown
// (the service renders one only while a client holds it) and selects the
// phone the user chose last when it appears. GUI thread.
#pragma once

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMap>
#include <QPushButton>
#include <QSlider>
#include <QWidget>

#include "bus/CameraClient.h"
#include "bus/PreviewStream.h"
#include "bus/ServiceClient.h"
#include "model/FormatChoices.h"
#include "model/RememberedPhones.h"
#include "ui/PreviewWidget.h"

class QGridLayout;

namespace zelvo::app {

class CameraPage : public QWidget {
  Q_OBJECT

 public:
  CameraPage(ServiceClient* service, CameraClient* camera, RememberedPhones* remembered,
             QWidget* parent = nullptr);

  CameraClient* Camera() const { return camera_; }
  // Whether the page is the one the window shows: only then it holds the preview.
  void SetShown(bool shown);
  QString StatusLine() const { return status_->text(); }
  PreviewWidget* Preview() const { return preview_; }

  // Every camera's state changed (a phone moved between cameras).
  void Update();

 signals:
  // The user chose `key` with "Use this phone".
  void phoneChosen(const QString& key);

 private:
  CameraFacts Facts() const;
  void UpdateStatus();
  void UpdatePhones(const CameraFacts& facts);
  void UpdateFormats();
  void UpdateControls();
  void UpdatePreview();
  void UseSelectedPhone();

  ServiceClient* service_;
  CameraClient* camera_;
  RememberedPhones* remembered_;
  PreviewStream stream_;
  bool shown_ = false;

  PreviewWidget* preview_;
  QLabel* status_;
  QLabel* error_;
  QListWidget* phones_;
  QPushButton* use_;
  QPushButton* search_;
  QComboBox* formats_;
  QList<FormatChoice> choices_;
  QGroupBox* controlsBox_;
  QGridLayout* controlsGrid_;
  QLabel* noControls_;
  QList<int> controlNumbers_;
  QList<QWidget*> controlParts_;       // every widget of the controls' rows
  QMap<int, QWidget*> controlInputs_;  // control number -> its button or slider
};

}  // namespace zelvo::app

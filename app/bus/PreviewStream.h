// A camera's live preview: OpenPreview's ring of frames and its "new frame"
// pipe, read as frames arrive (a socket notifier on the pipe, no polling).
// The service renders the preview only while a client holds it, so Close()
// (or destroying this) gives the descriptors back. GUI thread.
#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QSocketNotifier>
#include <deque>
#include <memory>
#include <utility>

#include "model/PreviewRingView.h"

namespace zelvo::app {

class PreviewStream : public QObject {
  Q_OBJECT

 public:
  PreviewStream(const QDBusConnection& bus, QObject* parent = nullptr);
  ~PreviewStream() override;

  // Opens the preview of the camera at `path` at `size` (closing one open).
  void Open(const QString& path, const QSize& size);
  void Close();
  bool IsOpen() const { return ring_ != nullptr; }
  const QString& Path() const { return path_; }
  QSize Size() const { return size_; }
  // Frames a second over the last two seconds; 0 before two frames.
  double Rate() const;

 signals:
  void frame(const QImage& picture);
  // OpenPreview was refused, or the ring was not usable: why.
  void failed(const QString& why);

 private:
  void OnReady();

  QDBusConnection bus_;
  QString path_;
  QSize size_;
  int generation_ = 0;
  QDBusUnixFileDescriptor ready_;
  std::unique_ptr<PreviewRingView> ring_;
  std::unique_ptr<QSocketNotifier> notifier_;
  uint64_t shown_ = 0;
  // Milliseconds and frame number of the frames shown in the last two seconds.
  std::deque<std::pair<qint64, uint64_t>> arrivals_;
};

}  // namespace zelvo::app

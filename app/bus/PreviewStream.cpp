/*
 * Asks a camera for a preview, maps the ring of frames it hands back and emits the newest picture
 * when the pipe wakes it. Open() sends the call, its answer sets up ring and notifier, and
 * OnReady() does the work of each wake-up. generation_ ties an answer to the Open() that asked for
 * it, and arrivals_ feeds Rate().
 */
#include "bus/PreviewStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDateTime>

#include "bus/BusNames.h"

namespace zelvo::app {

PreviewStream::PreviewStream(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), bus_(bus) {}

PreviewStream::~PreviewStream() {
  Close();
}

void PreviewStream::Close() {
  ++generation_;
  // The notifier goes before ready_ is released, since it must not watch a descriptor that is
  // already closed.
  notifier_.reset();
  ring_.reset();
  ready_ = QDBusUnixFileDescriptor();
  path_.clear();
  size_ = QSize();
  shown_ = 0;
  arrivals_.clear();
}

void PreviewStream::Open(const QString& path, const QSize& size) {
  Close();
  path_ = path;
  size_ = size;
  QDBusMessage call = QDBusMessage::createMethodCall(bus::kName, path, bus::kCameraInterface,
                                                     QStringLiteral("OpenPreview"));
  call << static_cast<uint>(size.width()) << static_cast<uint>(size.height());
  // Taken after Close() has raised the count. Two quick Open() calls starting from 0 capture 1 and
  // 2; when the first answer comes, 1 differs from 2 and it is dropped.
  const int generation = generation_;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, generation](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            if (generation != generation_) return;  // closed or reopened meanwhile
            QDBusPendingReply<QDBusUnixFileDescriptor, QDBusUnixFileDescriptor, uint> reply = *w;
            if (reply.isError()) {
              emit failed(reply.error().message());
              return;
            }
            QDBusUnixFileDescriptor frames = reply.argumentAt<0>();
            QDBusUnixFileDescriptor ready = reply.argumentAt<1>();
            // Kept local until Map() succeeds, so a failure leaves ring_ null and IsOpen() false.
            auto ring = std::make_unique<PreviewRingView>();
            QString error;
            if (!frames.isValid() || !ready.isValid()) {
              emit failed(tr("the service answered without the preview's descriptors"));
              return;
            }
            if (!ring->Map(frames.fileDescriptor(), reply.argumentAt<2>(), &error)) {
              emit failed(error);
              return;
            }
            // QDBusUnixFileDescriptor owns a copy of the pipe's descriptor.
            const int fd = ready.fileDescriptor();
            // OnReady() reads until the pipe is empty; on a blocking descriptor that last read
            // would hang the GUI thread.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            ready_ = ready;
            ring_ = std::move(ring);
            notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { OnReady(); });
            OnReady();  // a frame may be there already
          });
}

void PreviewStream::OnReady() {
  if (ring_ == nullptr) return;
  // The bytes serve only as a wake-up: their number and content are ignored, and the ring is asked
  // for the newest frame instead.
  char drain[256];
  bool ended = false;
  for (;;) {
    ssize_t n = read(ready_.fileDescriptor(), drain, sizeof drain);
    if (n > 0) continue;
    ended = n == 0;  // the service closed its end: no more frames come
    break;
  }
  QImage picture;
  if (uint64_t number = ring_->Newest(shown_, &picture); number != 0) {
    shown_ = number;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // With the trimming below, an entry exactly 2000 ms old stays and one of 2001 ms goes; the one
    // just added has age 0 and survives.
    arrivals_.push_back({now, number});
    while (!arrivals_.empty() && now - arrivals_.front().first > 2000) arrivals_.pop_front();
    emit frame(picture);
  }
  // Handled after the ring was read, so a last frame is still shown before the end is reported.
  if (ended) {
    // Called from the notifier's own signal: it goes once that returns.
    notifier_->setEnabled(false);
    notifier_.release()->deleteLater();
    emit failed(tr("the service ended the preview"));
  }
}

double PreviewStream::Rate() const {
  if (arrivals_.size() < 2) return 0;
  // Frames the service rendered, not the ones shown: two frames may arrive
  // between two wake-ups, and only the newer is drawn.
  const double span =
      static_cast<double>(arrivals_.back().first - arrivals_.front().first) / 1000.0;
  // Frame numbers 10, 12 and 15 arriving at 0, 100 and 250 ms give 5 frames over 0.25 s, a rate of
  // 20, though only three were shown.
  const double frames = static_cast<double>(arrivals_.back().second - arrivals_.front().second);
  // Arrivals within one millisecond give a span of 0, which must not become a divisor.
  return span > 0 ? frames / span : 0;
}

}  // namespace zelvo::app

/*
 * Paints the camera picture and turns clicks and keys into focus requests. PreviewGeometry gives
 * the rectangle the picture fills, and painting and clicks both use it, so the ring appears where
 * the click fell. Arrow keys move keyPoint_ and show the ring there; a click, Enter or Space goes
 * through RequestFocus, which emits the signal. A single timer removes the ring.
 */
#include "ui/PreviewWidget.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "model/PreviewGeometry.h"

namespace zelvo::app {

PreviewWidget::PreviewWidget(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("preview"));
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setAccessibleName(tr("Camera preview"));
  setAccessibleDescription(
      tr("The phone's picture. Click a point, or move the point with the "
         "arrow keys and press Enter, to focus the phone's camera there."));
  setCursor(Qt::CrossCursor);
  ringTimer_.setSingleShot(true);
  ringTimer_.setInterval(1500);
  connect(&ringTimer_, &QTimer::timeout, this, [this] {
    ring_.reset();
    update();
  });
}

void PreviewWidget::SetPicture(const QImage& picture) {
  picture_ = picture;
  update();
}

void PreviewWidget::Clear(const QString& text) {
  picture_ = QImage();
  emptyText_ = text;
  ring_.reset();
  update();
}

QRectF PreviewWidget::PictureRect() const {
  return PreviewGeometry::Fit(QSizeF(size()), QSizeF(picture_.size()));
}

void PreviewWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  if (picture_.isNull()) {
    painter.setPen(QColor(200, 200, 200));
    painter.drawText(rect().adjusted(12, 12, -12, -12), Qt::AlignCenter | Qt::TextWordWrap,
                     emptyText_);
    return;
  }
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF target = PictureRect();
  painter.drawImage(target, picture_);
  if (ring_) {
    const QPointF at = PreviewGeometry::FromPicture(target, *ring_);
    // A fourteenth of the shorter side, held between 10 and 40: a 640x360 picture gives about
    // 25.7, and a side below 140 gives 10.
    const double radius = std::clamp(std::min(target.width(), target.height()) / 14, 10.0, 40.0);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    // The wider dark circle lies under the yellow one and edges it, so the ring shows on bright
    // pictures too.
    painter.setPen(QPen(QColor(0, 0, 0, 160), 4));
    painter.drawEllipse(at, radius, radius);
    painter.setPen(QPen(QColor(255, 214, 0), 2));
    painter.drawEllipse(at, radius, radius);
  }
  if (hasFocus()) {
    painter.setPen(QPen(palette().highlight().color(), 2));
    painter.drawRect(rect().adjusted(1, 1, -1, -1));
  }
}

void PreviewWidget::RequestFocus(const QPointF& point) {
  ring_ = point;
  // Arrow keys go on from the last requested point.
  keyPoint_ = point;
  // start() on a running timer begins the 1.5 seconds again, so an earlier ring's timeout cannot
  // cut this one short.
  ringTimer_.start();
  update();
  emit focusRequested(point);
}

void PreviewWidget::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || picture_.isNull()) return;
  if (auto point = PreviewGeometry::ToPicture(PictureRect(), event->position()))
    RequestFocus(*point);
}

void PreviewWidget::keyPressEvent(QKeyEvent* event) {
  constexpr double kStep = 0.05;
  QPointF moved = keyPoint_;
  switch (event->key()) {
    case Qt::Key_Left:
      moved.rx() -= kStep;
      break;
    case Qt::Key_Right:
      moved.rx() += kStep;
      break;
    case Qt::Key_Up:
      moved.ry() -= kStep;
      break;
    case Qt::Key_Down:
      moved.ry() += kStep;
      break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      if (!picture_.isNull()) RequestFocus(keyPoint_);
      return;
    default:
      QWidget::keyPressEvent(event);
      return;
  }
  // Twenty steps of 0.05 cross the picture; at an edge the clamp holds the point, so 0.98 moved
  // right becomes 1.0 and not 1.03.
  keyPoint_ = QPointF(std::clamp(moved.x(), 0.0, 1.0), std::clamp(moved.y(), 0.0, 1.0));
  ring_ = keyPoint_;  // shows where Enter would focus
  ringTimer_.start();
  update();
}

}  // namespace zelvo::app

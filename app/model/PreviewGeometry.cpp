/*
 * Does the arithmetic between widget, picture and video sizes; Fit's rectangle is the one
 * ToPicture and FromPicture take.
 */
#include "model/PreviewGeometry.h"

#include <algorithm>
#include <cmath>

namespace zelvo::app {

QRectF PreviewGeometry::Fit(const QSizeF& area, const QSizeF& picture) {
  if (area.isEmpty() || picture.isEmpty()) return {};
  // A 1920x1080 picture in an 800x600 area becomes 800x450, placed 75 below the top.
  QSizeF size = picture.scaled(area, Qt::KeepAspectRatio);
  return QRectF(QPointF((area.width() - size.width()) / 2, (area.height() - size.height()) / 2),
                size);
}

std::optional<QPointF> PreviewGeometry::ToPicture(const QRectF& fitted, const QPointF& point) {
  if (fitted.isEmpty()) return std::nullopt;
  const double x = (point.x() - fitted.left()) / fitted.width();
  const double y = (point.y() - fitted.top()) / fitted.height();
  // Edges count as inside; the negated form also rejects NaN.
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return std::nullopt;
  return QPointF(x, y);
}

QPointF PreviewGeometry::FromPicture(const QRectF& fitted, const QPointF& fraction) {
  return {fitted.left() + fraction.x() * fitted.width(),
          fitted.top() + fraction.y() * fitted.height()};
}

QSize PreviewGeometry::RequestSize(uint videoWidth, uint videoHeight, const QSize& limit) {
  double w = videoWidth, h = videoHeight;
  if (videoWidth == 0 || videoHeight == 0) {
    // Only the 16:9 ratio matters here, as the scale below brings it down to the limit.
    w = 16.0 * limit.height();
    h = 9.0 * limit.height();
  }
  double scale = std::min({1.0, limit.width() / w, limit.height() / h});
  if (videoWidth == 0 || videoHeight == 0) scale = std::min(limit.width() / w, limit.height() / h);
  // Halving, rounding and doubling gives even numbers: 1080x1920 within 1280x720 scales to 405x720
  // and becomes 406x720.
  auto even = [](double v) { return std::max(16, static_cast<int>(std::lround(v / 2)) * 2); };
  return {even(w * scale), even(h * scale)};
}

}  // namespace zelvo::app

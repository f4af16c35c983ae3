// Where the preview picture sits in its widget and how a point of the widget
// maps to the picture's own 0..1 coordinates (what Focus takes), and the
// size the app asks the service to render. Pure functions; any thread.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QSize>
#include <optional>

namespace zelvo::app {

class PreviewGeometry {
 public:
  // The largest rectangle of the picture's aspect ratio inside `area`,
  // centred. Empty when either size is empty.
  static QRectF Fit(const QSizeF& area, const QSizeF& picture);
  // The point of the widget as a fraction of the fitted picture, (0,0) top
  // left and (1,1) bottom right; none when it lies outside the picture.
  static std::optional<QPointF> ToPicture(const QRectF& fitted, const QPointF& point);
  // The widget point of a fraction of the fitted picture.
  static QPointF FromPicture(const QRectF& fitted, const QPointF& fraction);
  // The preview size to ask for: the video's aspect ratio, at most `limit`
  // in either direction, never above the video's own size, even numbers of
  // pixels, at least 16 x 16. A video of unknown size gives 16:9 at the limit.
  static QSize RequestSize(uint videoWidth, uint videoHeight, const QSize& limit);
};

}  // namespace zelvo::app

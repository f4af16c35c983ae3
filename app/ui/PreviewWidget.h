// The live picture of a camera, scaled to the widget with the picture's own
// aspect ratio. A click (or Enter/Space after moving the point with the
// arrow keys) asks for focus at that point of the picture, in the picture's
// 0..1 coordinates, and a small ring shows where for a moment. GUI thread.
#pragma once

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QTimer>
#include <QWidget>
#include <optional>

namespace zelvo::app {

class PreviewWidget : public QWidget {
  Q_OBJECT

 public:
  explicit PreviewWidget(QWidget* parent = nullptr);

  void SetPicture(const QImage& picture);
  // No picture: the widget shows `text` instead.
  void Clear(const QString& text);
  const QImage& Picture() const { return picture_; }
  // Where the picture is drawn in the widget.
  QRectF PictureRect() const;
  // Where the focus ring is (picture coordinates), if it shows.
  std::optional<QPointF> Ring() const { return ring_; }

  QSize sizeHint() const override { return {640, 360}; }
  QSize minimumSizeHint() const override { return {160, 90}; }

 signals:
  void focusRequested(const QPointF& point);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void RequestFocus(const QPointF& point);

  QImage picture_;
  QString emptyText_;
  std::optional<QPointF> ring_;
  QPointF keyPoint_{0.5, 0.5};
  QTimer ringTimer_;
};

}  // namespace zelvo::app

/*
 * Paints the camera icons at run time and packs them into a QIcon. Draw makes one pixmap on a 64
 * by 64 design grid, Drawn repeats it at seven sizes, and App and Tray choose the colours and the
 * slash. No state is kept, so each call paints afresh.
 */
#include "ui/Icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace zelvo::app {
namespace {

// A camera body with its lens; `lens` colours the lens, `slash` crosses it out.
QPixmap Draw(int size, const QColor& body, const QColor& lens, bool slash) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // From here coordinates are in the 64-unit grid: at size 16 the factor is 0.25, so the 40-unit
  // body is 10 pixels wide.
  p.scale(size / 64.0, size / 64.0);
  p.setPen(Qt::NoPen);
  p.setBrush(body);
  p.drawRoundedRect(QRectF(6, 16, 40, 32), 6, 6);
  QPainterPath nose;
  nose.moveTo(46, 28);
  nose.lineTo(58, 20);
  nose.lineTo(58, 44);
  nose.lineTo(46, 36);
  nose.closeSubpath();
  p.drawPath(nose);
  p.setBrush(lens);
  p.drawEllipse(QPointF(26, 32), 9, 9);
  if (slash) {
    p.setPen(QPen(QColor(0xd3, 0x2f, 0x2f), 6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(8, 56), QPointF(56, 8));
  }
  return pixmap;
}

QIcon Drawn(const QColor& body, const QColor& lens, bool slash) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64, 128}) icon.addPixmap(Draw(size, body, lens, slash));
  return icon;
}

}  // namespace

QIcon Icons::App() {
  return QIcon::fromTheme(QStringLiteral("org.zelvo.Webcam"),
                          Drawn(QColor(0x1e, 0x88, 0xe5), QColor(0xff, 0xff, 0xff), false));
}

QIcon Icons::Tray(TrayLook look) {
  switch (look) {
    case TrayLook::kStreaming:
      return Drawn(QColor(0x1e, 0x88, 0xe5), QColor(0x43, 0xa0, 0x47), false);
    case TrayLook::kOff:
      return Drawn(QColor(0x75, 0x75, 0x75), QColor(0xbd, 0xbd, 0xbd), true);
    // Idle leaves the switch for the return below, which also gives a result for a value outside
    // the enum.
    case TrayLook::kIdle:
      break;
  }
  return Drawn(QColor(0x75, 0x75, 0x75), QColor(0xff, 0xff, 0xff), false);
}

}  // namespace zelvo::app

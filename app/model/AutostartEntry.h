// "Start at login (in the tray)": the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/org.zelvo.Webcam.desktop that starts the app
// with --hidden. Used on the GUI thread.
#pragma once

#include <QCoreApplication>
#include <QString>

namespace zelvo::app {

class AutostartEntry {
  Q_DECLARE_TR_FUNCTIONS(AutostartEntry)

 public:
  static QString Path();
  // Whether the entry is there and not switched off (Hidden=true).
  static bool Enabled();
  // Writes the entry starting `program` (written into Exec with the quoting
  // desktop entries use), or removes it. False, with `error`, when the file
  // cannot be written or removed.
  static bool Set(bool enabled, const QString& program, QString* error);
  // `argument` as one argument of an Exec line.
  static QString QuoteExecArgument(const QString& argument);
};

}  // namespace zelvo::app

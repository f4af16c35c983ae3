/*
 * Keeps the autostart setting entirely in one desktop file: Enabled() reads it back, and Set()
 * writes it whole or removes it. No state is held in memory, so a change made to the file by other
 * programs is seen at the next Enabled(). QuoteExecArgument() prepares the program's path for the
 * Exec line.
 */
#include "model/AutostartEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace zelvo::app {

QString AutostartEntry::Path() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/autostart/org.zelvo.Webcam.desktop");
}

bool AutostartEntry::Enabled() {
  QFile file(Path());
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
  while (!file.atEnd()) {
    const QByteArray line = file.readLine().trimmed();
    if (line == "Hidden=true") return false;
  }
  return true;
}

QString AutostartEntry::QuoteExecArgument(const QString& argument) {
  // Reserved characters of the Exec key: such an argument is written in
  // double quotes, with ", `, $ and \ escaped by a backslash; then the
  // value's own escaping doubles every backslash again, and '%' is written %%.
  static const QString kReserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  // An empty argument needs the quotes too, or it would disappear from the command line.
  bool quote = argument.isEmpty();
  for (QChar c : argument) quote = quote || kReserved.contains(c);
  QString out;
  for (QChar c : argument) {
    if (c == QLatin1Char('%')) {
      out += QStringLiteral("%%");
    } else if (quote && (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
                         c == QLatin1Char('\\'))) {
      out += QLatin1Char('\\');
      out += c;
    } else {
      out += c;
    }
  }
  // The quotes are added after the loop so that they are not escaped themselves.
  if (quote) out = QLatin1Char('"') + out + QLatin1Char('"');
  // Comes last so that it also doubles the backslashes the loop added: a$b becomes "a\$b" and then
  // "a\\$b", while 50% needs no quotes and becomes 50%%.
  out.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
  return out;
}

// `error` must not be null and is written only on failure. Removing an entry that does not exist
// counts as success.
bool AutostartEntry::Set(bool enabled, const QString& program, QString* error) {
  const QString path = Path();
  if (!enabled) {
    if (!QFile::exists(path) || QFile::remove(path)) return true;
    *error = tr("%1 cannot be removed").arg(path);
    return false;
  }
  // QSaveFile does not create folders; mkpath() also succeeds when the folder is already there.
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
    *error = tr("the folder of %1 cannot be made").arg(path);
    return false;
  }
  // Writes to a temporary file that replaces the entry at commit(), so a failure leaves an earlier
  // entry whole. Success also drops any Hidden=true line.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
    *error = file.errorString();
    return false;
  }
  const QString text = QStringLiteral(
                           "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=Zelvo Webcam\n"
                           "Comment=Use your phone as the webcam of this computer\n"
                           "Exec=%1 --hidden\n"
                           "Icon=org.zelvo.Webcam\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n")
                           .arg(QuoteExecArgument(program));
  // A failed write is remembered by QSaveFile and makes commit() return false.
  file.write(text.toUtf8());
  if (!file.commit()) {
    *error = file.errorString();
    return false;
  }
  return true;
}

}  // namespace zelvo::app

// zelvo-webcam: the desktop app of the Zelvo webcam service.
#include <QApplication>
#include <QCommandLineParser>
#include <QDBusConnection>

#include "ui/AppController.h"
#include "ui/Icons.h"

// The application object comes first, as the session bus connection and the widgets depend on it.
// Name and version are set before the options are parsed, because --version prints them.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("zelvo-webcam"));
  QApplication::setApplicationDisplayName(QStringLiteral("Zelvo Webcam"));
  QApplication::setApplicationVersion(QStringLiteral(ZELVO_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("org.zelvo.Webcam"));
  QApplication::setWindowIcon(zelvo::app::Icons::App());

  QCommandLineParser options;
  options.setApplicationDescription(QCoreApplication::translate(
      "main", "Shows and controls the cameras of the Zelvo Webcam service."));
  options.addHelpOption();
  options.addVersionOption();
  QCommandLineOption hidden(
      QStringLiteral("hidden"),
      QCoreApplication::translate("main", "Start in the tray, without opening the window."));
  options.addOption(hidden);
  // Ends the process itself for --help, --version or an unknown option, so no controller is made
  // then.
  options.process(app);

  // Declared after `app`, so it is destroyed before it when exec() returns.
  zelvo::app::AppController controller(QDBusConnection::sessionBus(), options.isSet(hidden));
  return QApplication::exec();
}

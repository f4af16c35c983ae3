// The window and the app on their own, without a service: what they say
// when there is no session bus, and how closing and --hidden behave with
// and without a tray icon.
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "ui/AppController.h"

using namespace zelvo::app;

namespace {

QDBusConnection NoBus() {
  static int count = 0;
  return QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/zelvo-bus"),
                                       QStringLiteral("none-%1").arg(++count));
}

}  // namespace

class AppWindowTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir config_;

 private slots:
  void initTestCase() {
    // The remembered phones and the autostart entry stay in the test's folder.
    qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
  }

  void withoutASessionBusTheWindowSaysWhyAndOffersTheStart() {
    AppController app(NoBus(), false, false);
    QCOMPARE(app.Service()->State(), ServiceState::kNotRunning);
    MainWindow* window = app.Window();
    QVERIFY(window->isVisible());
    QVERIFY(window->ServiceLineShown());
    QVERIFY2(
        window->ServiceLine().startsWith("The Zelvo Webcam service is not running.") &&
            window->ServiceLine().contains("(It could not be started: there is no session bus"),
        qPrintable(window->ServiceLine()));
    auto* start = window->findChild<QPushButton*>("startService");
    QVERIFY(start != nullptr && !start->isHidden());
    QCOMPARE(start->accessibleName(), QStringLiteral("Start the service"));
    QVERIFY(window->Pages().isEmpty());
    // The Troubleshoot page says who makes the checks instead of waiting.
    window->Tabs()->setCurrentWidget(window->Troubleshoot());
    QVERIFY(window->Troubleshoot()->Answered());
    QCOMPARE(app.Look(), TrayLook::kOff);
  }

  void closingHidesTheWindowOnlyWhileATrayCanBringItBack() {
    ServiceClient service(NoBus());
    RememberedPhones remembered;
    MainWindow window(&service, &remembered);
    window.SetHidesOnClose(true);
    window.show();
    QVERIFY(!window.close());  // the close was turned into hiding
    QVERIFY(window.isHidden());
    window.SetHidesOnClose(false);
    window.show();
    QVERIFY(window.close());
  }

  void hiddenStartWithoutATrayStillOpensTheWindow() {
    // Nothing could bring a window started hidden back without a tray icon.
    AppController app(NoBus(), true, false);
    QVERIFY(app.Tray() == nullptr);
    QVERIFY(app.Window()->isVisible());
  }
};

QTEST_MAIN(AppWindowTest)
#include "AppWindowTest.moc"

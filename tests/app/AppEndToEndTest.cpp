// The Zelvo Webcam window (offscreen) against the real service: a private
// session bus (dbus-daemon) that starts zelvo-host --daemon by activation,
// the device service and phone simulators announcing themselves by
// multicast, all inside the test's private network (tests/netns). Each test
// function runs in a process of its own (one ctest test each).
#include <signal.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDir>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QTabBar>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <memory>
#include <optional>

#include "support/DeviceService.h"
#include "support/PhonePicture.h"
#include "support/PhoneProcess.h"
#include "support/SessionBus.h"
#include "ui/AppController.h"

using namespace zelvo;
using app::AppController;
using app::CameraPage;
using app::MainWindow;
using app::ServiceState;
using Json = nlohmann::json;

namespace {

const QString kBuild = QStringLiteral(ZELVO_BUILD_DIR);
const QString kShots = QStringLiteral(ZELVO_SOURCE_DIR "/out/app");
constexpr int kPatience = 30000;  // ms: generous, for sanitizer builds on busy machines

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? v : "";
}

const char* kPixelId = "2a000000000000000000000000000001";
const char* kGalaxyId = "2b000000000000000000000000000002";

// The private session bus of tests/support, whose service folder names the
// daemon of this build, so the first call to org.zelvo.Webcam1 starts it;
// and the test's hands on that daemon.
class ServiceBus {
 public:
  // The daemon runs `engines` cameras.
  ServiceBus(const QString& root, int engines)
      : root_(root), bus_(root.toStdString(), ServiceFolder(root, engines).toStdString()) {}
  ~ServiceBus() { StopDaemon(); }  // before the bus: the daemon would outlive it
  ServiceBus(const ServiceBus&) = delete;
  ServiceBus& operator=(const ServiceBus&) = delete;

  bool Ready() const { return bus_.Ready(); }
  QString Address() const { return QString::fromStdString(bus_.Address()); }
  // The bus's log, where the activated daemon writes its lines too.
  QString Log() const {
    QFile f(root_ + "/session-bus.log");
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
  }
  // A connection of the test's own (not the app's).
  QDBusConnection Connection() const {
    static int count = 0;
    return QDBusConnection::connectToBus(Address(), QStringLiteral("test-%1").arg(++count));
  }
  bool DaemonRuns() const {
    return Connection().interface()->isServiceRegistered("org.zelvo.Webcam1");
  }
  // Ends the daemon as `systemctl --user stop` would; true when its name went.
  bool StopDaemon() const {
    QDBusConnection bus = Connection();
    QDBusReply<uint> pid = bus.interface()->servicePid("org.zelvo.Webcam1");
    if (!pid.isValid()) return true;
    kill(static_cast<pid_t>(pid.value()), SIGTERM);
    return QTest::qWaitFor(
        [&] { return !bus.interface()->isServiceRegistered("org.zelvo.Webcam1"); }, kPatience);
  }
  // Starts it again, as the service manager would.
  bool StartDaemon() const {
    QDBusReply<void> r = Connection().interface()->startService("org.zelvo.Webcam1");
    return r.isValid();
  }

 private:
  static QString ServiceFolder(const QString& root, int engines) {
    const QString folder = root + "/services";
    QDir().mkpath(folder);
    QFile service(folder + "/org.zelvo.Webcam1.service");
    service.open(QIODevice::WriteOnly);
    service.write(QStringLiteral("[D-BUS Service]\nName=org.zelvo.Webcam1\nExec=%1/bin/zelvo-host "
                                 "--daemon --engines %2\n")
                      .arg(kBuild)
                      .arg(engines)
                      .toUtf8());
    return folder;
  }

  QString root_;
  test::SessionBus bus_;
};

// The app on the private bus, its window shown offscreen, without a tray.
std::unique_ptr<AppController> StartApp(const ServiceBus& bus) {
  static int count = 0;
  QDBusConnection connection =
      QDBusConnection::connectToBus(bus.Address(), QStringLiteral("app-%1").arg(++count));
  return std::make_unique<AppController>(connection, false, false);
}

CameraPage* FirstPage(AppController& app) {
  const auto& pages = app.Window()->Pages();
  return pages.isEmpty() ? nullptr : pages.first();
}

bool PageReady(AppController& app) {
  CameraPage* page = FirstPage(app);
  return app.Service()->State() == ServiceState::kRunning && page != nullptr &&
         page->Camera()->Loaded();
}

// The camera's page once it streams from its phone; null when it does not
// within the patience.
CameraPage* Streaming(AppController& app) {
  const bool streaming = QTest::qWaitFor(
      [&] { return PageReady(app) && FirstPage(app)->StatusLine().startsWith("Streaming"); },
      kPatience);
  return streaming ? FirstPage(app) : nullptr;
}

std::vector<std::string> PixelPhone() {
  return test::AnnouncingPhone(kPixelId, "Pixel", "ZELVO_NETNS_IPV4_B", "ZELVO_NETNS_IF_B");
}
std::vector<std::string> GalaxyPhone() {
  return test::AnnouncingPhone(kGalaxyId, "Galaxy", "ZELVO_NETNS_IPV4_A", "ZELVO_NETNS_IF_A");
}

QListWidget* Phones(CameraPage* page) {
  return page->findChild<QListWidget*>("phones");
}

// The row of the phone whose line starts with `name`, -1 when not listed.
int RowOf(CameraPage* page, const QString& name) {
  QListWidget* list = Phones(page);
  for (int i = 0; i < list->count(); ++i) {
    const QString text = list->item(i)->text();
    if (text == name || text.startsWith(name + QStringLiteral(" ·"))) return i;
  }
  return -1;
}

QString KeyOf(CameraPage* page, const QString& name) {
  for (const app::PhoneItem& p : page->Camera()->Properties().phones) {
    if (p.name == name) return p.key;
  }
  return {};
}

// The service's AllowedPhones as the bus gives it to anyone (not the app's
// copy); nullopt when it cannot be read.
std::optional<QStringList> AllowedPhones(const QDBusConnection& bus) {
  QDBusMessage get = QDBusMessage::createMethodCall("org.zelvo.Webcam1", "/org/zelvo/Webcam1",
                                                    "org.freedesktop.DBus.Properties", "Get");
  get << QStringLiteral("org.zelvo.Webcam1.Manager") << QStringLiteral("AllowedPhones");
  QDBusReply<QDBusVariant> reply = bus.call(get);
  if (!reply.isValid()) return std::nullopt;
  QStringList keys = qdbus_cast<QStringList>(reply.value().variant());
  keys.sort();
  return keys;
}

// Sets it as any bus client (busctl) would; the error, "" when none.
QString SetAllowedPhones(const QDBusConnection& bus, const QStringList& keys) {
  QDBusMessage set = QDBusMessage::createMethodCall("org.zelvo.Webcam1", "/org/zelvo/Webcam1",
                                                    "org.freedesktop.DBus.Properties", "Set");
  set << QStringLiteral("org.zelvo.Webcam1.Manager") << QStringLiteral("AllowedPhones")
      << QVariant::fromValue(QDBusVariant(keys));
  QDBusMessage answer = bus.call(set);
  return answer.type() == QDBusMessage::ReplyMessage ? QString() : answer.errorMessage();
}

QStringList Sorted(QStringList keys) {
  keys.sort();
  return keys;
}

// Moves the camera to the phone named `name` with "Use this phone".
void Use(CameraPage* page, const QString& name) {
  Phones(page)->setCurrentRow(RowOf(page, name));
  QTest::mouseClick(page->findChild<QPushButton*>("usePhone"), Qt::LeftButton);
}

// Waits for a line of the phone's output, keeping the app's events going.
bool WaitForPhone(test::PhoneProcess& phone, const test::PhoneProcess::Match& match,
                  Json* found = nullptr, int timeoutMs = kPatience) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < timeoutMs) {
    if (phone.WaitFor(match, 20, found)) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return false;
}

test::PhoneProcess::Match Event(const std::string& name) {
  return [name](const Json& e) { return e.value("event", "") == name; };
}

void SaveShot(QWidget* window, const QString& name) {
  QDir().mkpath(kShots);
  QVERIFY(window->grab().save(kShots + "/" + name));
}

// A frame of the preview as packed B, G, R rows.
std::vector<uint8_t> Bgr(const QImage& frame) {
  QImage rgb = frame.convertToFormat(QImage::Format_RGB32);
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(rgb.width()) * rgb.height() * 3);
  for (int y = 0; y < rgb.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
    for (int x = 0; x < rgb.width(); ++x) {
      out.push_back(static_cast<uint8_t>(qBlue(row[x])));
      out.push_back(static_cast<uint8_t>(qGreen(row[x])));
      out.push_back(static_cast<uint8_t>(qRed(row[x])));
    }
  }
  return out;
}

}  // namespace

class AppEndToEndTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<test::DeviceService> devices_;  // also the test's runtime and settings folders
  std::unique_ptr<ServiceBus> bus_;

  QString Root() const { return QString::fromStdString(devices_->Environment().Root()); }
  // The private bus, made at the first use; its daemon runs `engines` cameras.
  ServiceBus& Bus(int engines = 1) {
    if (bus_ == nullptr) bus_ = std::make_unique<ServiceBus>(Root(), engines);
    if (!bus_->Ready()) qFatal("the private dbus-daemon did not start");
    return *bus_;
  }

 private slots:
  void init() {
    if (Env("ZELVO_NETNS") != "1") QSKIP("needs the private network of tests/netns");
    devices_ = std::make_unique<test::DeviceService>();
    QVERIFY2(devices_->Ready(), devices_->Failure().c_str());
  }
  void cleanup() {
    if (bus_ != nullptr && QTest::currentTestFailed()) qWarning().noquote() << bus_->Log();
    bus_.reset();
    devices_.reset();
  }

  // The app starts the service itself and says so; the phone is listed
  // within 2 s of its first announcement.
  void phoneIsListedWithinTwoSecondsOfItsFirstAnnouncement() {
    QVERIFY(!Bus().DaemonRuns());
    auto app = StartApp(Bus());
    QVERIFY2(app->Window()->ServiceLine().contains("Starting the Zelvo Webcam service"),
             qPrintable(app->Window()->ServiceLine()));
    QTRY_VERIFY_WITH_TIMEOUT(PageReady(*app), kPatience);
    QVERIFY(Bus().DaemonRuns());
    CameraPage* page = FirstPage(*app);
    QCOMPARE(app->Window()->Tabs()->tabText(0), QStringLiteral("Zelvo Webcam"));
    QVERIFY(!app->Window()->ServiceLineShown());
    QTRY_VERIFY_WITH_TIMEOUT(page->StatusLine().startsWith("Looking for phones."), kPatience);
    QCOMPARE(Phones(page)->count(), 0);
    SaveShot(app->Window(), "idle.png");

    // The engine opens its discovery a while after the service is up: a
    // first phone shows when it hears; the second is timed from its first
    // announcement.
    test::PhoneProcess galaxy(GalaxyPhone());
    QVERIFY(galaxy.Ready());
    QTRY_VERIFY_WITH_TIMEOUT(RowOf(page, "Galaxy") >= 0, kPatience);
    test::PhoneProcess pixel(PixelPhone());
    QVERIFY(pixel.Ready());
    QVERIFY(WaitForPhone(pixel, Event("multicast_sent")));
    QElapsedTimer sinceAnnounced;
    sinceAnnounced.start();
    QTRY_VERIFY_WITH_TIMEOUT(RowOf(page, "Pixel") >= 0, 2000);
    qInfo("listed %lld ms after the announcement was sent", sinceAnnounced.elapsed());
    // "Search again" asks the service to look anew (its log names each call).
    QVERIFY(!Bus().Log().contains("command \"Refresh\""));
    QTest::mouseClick(page->findChild<QPushButton*>("searchAgain"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(Bus().Log().contains("command \"Refresh\""), kPatience);
    // Not linked yet, it shows how it was found: by its announcements.
    QCOMPARE(Phones(page)->item(RowOf(page, "Pixel"))->text(), QStringLiteral("Pixel · Wi-Fi"));
    QVERIFY2(
        Phones(page)->item(RowOf(page, "Galaxy"))->text().endsWith("Wi-Fi · in use by this camera"),
        qPrintable(Phones(page)->item(RowOf(page, "Galaxy"))->text()));
  }

  // Of two phones the engine links one by itself; "Use this phone" moves the
  // camera to the other, and the preview shows that phone's pattern.
  void usePhoneLinksItAndThePreviewShowsThePattern() {
    test::PhoneProcess pixel(PixelPhone());
    test::PhoneProcess galaxy(GalaxyPhone());
    QVERIFY(pixel.Ready() && galaxy.Ready());
    auto app = StartApp(Bus());
    QTRY_VERIFY_WITH_TIMEOUT(PageReady(*app), kPatience);
    CameraPage* page = FirstPage(*app);
    QTRY_VERIFY_WITH_TIMEOUT(RowOf(page, "Pixel") >= 0 && RowOf(page, "Galaxy") >= 0, kPatience);
    QTRY_VERIFY_WITH_TIMEOUT(!page->Camera()->Properties().phoneKey.isEmpty(), kPatience);
    const QString used = page->Camera()->Properties().phoneKey;
    const bool onPixel = used == KeyOf(page, "Pixel");
    const QString other = onPixel ? "Galaxy" : "Pixel";
    test::PhoneProcess& otherPhone = onPixel ? galaxy : pixel;
    QTRY_VERIFY_WITH_TIMEOUT(Phones(page)
                                 ->item(RowOf(page, onPixel ? "Pixel" : "Galaxy"))
                                 ->text()
                                 .endsWith("in use by this camera"),
                             kPatience);

    auto* use = page->findChild<QPushButton*>("usePhone");
    // The phone in use cannot be chosen again (that would only reconnect it).
    Phones(page)->setCurrentRow(RowOf(page, onPixel ? "Pixel" : "Galaxy"));
    QVERIFY(!use->isEnabled());
    Phones(page)->setCurrentRow(RowOf(page, other));
    QVERIFY(use->isEnabled());
    QTest::mouseClick(use, Qt::LeftButton);
    QVERIFY(WaitForPhone(otherPhone, Event("format_request")));
    const QString key = KeyOf(page, other);
    QTRY_COMPARE_WITH_TIMEOUT(page->Camera()->Properties().phoneKey, key, kPatience);
    QTRY_VERIFY_WITH_TIMEOUT(page->StatusLine().startsWith("Streaming 640x480") &&
                                 page->StatusLine().contains("from " + other + " over Wi-Fi"),
                             kPatience);
    QVERIFY(!use->isEnabled());

    // The preview: the simulator's own picture of the frame it shows.
    Json request;
    QVERIFY(otherPhone.WaitFor(Event("format_request"), kPatience, &request));
    const float fps = request.value("fps", 30.0f);
    int frameNumber = -1;
    QImage frame;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          frame = page->Preview()->Picture();
          if (frame.size() != QSize(640, 480)) return false;
          frameNumber = test::ReadPhoneFrameNumber(Bgr(frame).data(), 640, 480, false);
          return frameNumber >= 0;
        }(),
        kPatience);
    std::vector<uint8_t> source = test::ToCameraPixels(
        test::PhoneSourcePicture(640, 480, static_cast<uint64_t>(frameNumber), fps), false);
    std::vector<uint8_t> shown = Bgr(frame);
    const double psnr = test::Psnr(source.data(), shown.data(), source.size());
    QVERIFY2(psnr > 30,
             qPrintable(QStringLiteral("frame %1: PSNR %2 dB").arg(frameNumber).arg(psnr)));
    // And the widget draws that frame where it says, with its aspect ratio.
    const QRectF at = page->Preview()->PictureRect();
    QVERIFY(qAbs(at.width() / at.height() - 640.0 / 480.0) < 0.01);
    QImage grabbed = page->Preview()->grab().toImage();
    const QImage drawn = grabbed.copy(at.toAlignedRect())
                             .scaled(640, 480, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    std::vector<uint8_t> drawnBytes = Bgr(drawn);
    const double drawnPsnr = test::Psnr(shown.data(), drawnBytes.data(), shown.size());
    QVERIFY2(drawnPsnr > 20,
             qPrintable(QStringLiteral("the widget's pixels: PSNR %1 dB").arg(drawnPsnr)));
    SaveShot(app->Window(), "streaming.png");
  }

  void choosing1920x1080MakesThePhoneGetThatMode() {
    test::PhoneProcess pixel(PixelPhone());
    auto app = StartApp(Bus());
    CameraPage* page = Streaming(*app);
    QVERIFY(page != nullptr);
    auto* combo = page->findChild<QComboBox*>("resolution");
    QCOMPARE(combo->itemText(0), QStringLiteral("Automatic (as the app reading the camera asks)"));
    const int row = combo->findData(6);
    QVERIFY(row > 0);
    QVERIFY2(combo->itemText(row).startsWith("1920x1080"), qPrintable(combo->itemText(row)));
    // By keyboard, as a person without a mouse would.
    combo->setFocus();
    while (combo->currentIndex() < row) QTest::keyClick(combo, Qt::Key_Down);
    QVERIFY(WaitForPhone(pixel, [](const Json& e) {
      return e.value("event", "") == "format_request" && e.value("width", 0) == 1920 &&
             e.value("height", 0) == 1080;
    }));
    QTRY_COMPARE_WITH_TIMEOUT(page->Camera()->Properties().formatIndex, 6, kPatience);
    QTRY_VERIFY_WITH_TIMEOUT(page->StatusLine().startsWith("Streaming 1920x1080"), kPatience);
    QCOMPARE(combo->currentIndex(), row);
  }

  // A click at a known point of the preview reaches the phone as Focus at
  // that point of the picture; so does the keyboard's point.
  void clickOnThePreviewReachesThePhoneAsFocus() {
    test::PhoneProcess pixel(PixelPhone());
    QVERIFY(pixel.Ready());
    auto app = StartApp(Bus());
    app->Window()->resize(1100, 500);  // a wide window: bars left and right of the picture
    QTRY_VERIFY_WITH_TIMEOUT(PageReady(*app), kPatience);
    CameraPage* page = FirstPage(*app);
    QTRY_VERIFY_WITH_TIMEOUT(!page->Preview()->Picture().isNull(), kPatience);
    const QRectF at = page->Preview()->PictureRect();
    QVERIFY(at.left() > 1);  // the picture does not fill the widget
    const QPoint click(qRound(at.left() + 0.3 * at.width()), qRound(at.top() + 0.7 * at.height()));
    const double wantX = (click.x() - at.left()) / at.width(),
                 wantY = (click.y() - at.top()) / at.height();
    QTest::mouseClick(page->Preview(), Qt::LeftButton, {}, click);
    QVERIFY(page->Preview()->Ring().has_value());
    Json focus;
    QVERIFY(WaitForPhone(pixel, Event("focus"), &focus));
    QVERIFY2(
        qAbs(focus.value("x", -1.0) - wantX) < 0.01 && qAbs(focus.value("y", -1.0) - wantY) < 0.01,
        focus.dump().c_str());
    // A click in the bar beside the picture focuses nothing.
    QTest::mouseClick(page->Preview(), Qt::LeftButton, {}, QPoint(qRound(at.left()) - 2, 10));
    // The keyboard: the point moves from the last one, Enter sends it.
    page->Preview()->setFocus();
    QTest::keyClick(page->Preview(), Qt::Key_Right);
    QTest::keyClick(page->Preview(), Qt::Key_Up);
    QTest::keyClick(page->Preview(), Qt::Key_Return);
    QVERIFY(WaitForPhone(
        pixel,
        [](const Json& e) { return e.value("event", "") == "focus" && e.value("x", 0.0) > 0.33; },
        &focus));
    QVERIFY2(qAbs(focus.value("x", -1.0) - (wantX + 0.05)) < 0.01 &&
                 qAbs(focus.value("y", -1.0) - (wantY - 0.05)) < 0.01,
             focus.dump().c_str());
    // Two focus messages in all: the click in the bar sent none.
    size_t sent = 0;
    for (const Json& e : pixel.Events()) sent += e.value("event", "") == "focus";
    QCOMPARE(sent, size_t{2});
  }

  // The controls the phone reports become buttons and sliders that send
  // ButtonEvent to it.
  void phoneControlsAreTheOnesThePhoneReports() {
    test::PhoneProcess pixel(PixelPhone());
    auto app = StartApp(Bus());
    CameraPage* page = Streaming(*app);
    QVERIFY(page != nullptr);
    QTRY_COMPARE_WITH_TIMEOUT(app->Look(), app::TrayLook::kStreaming, kPatience);
    QVERIFY(page->findChild<QSlider*>("control4") == nullptr);
    pixel.Command("control 4 17");
    pixel.Command("control 3 1");
    QTRY_VERIFY_WITH_TIMEOUT(page->findChild<QSlider*>("control4") != nullptr &&
                                 page->findChild<QPushButton*>("control3") != nullptr,
                             kPatience);
    auto* zoom = page->findChild<QSlider*>("control4");
    QTRY_COMPARE_WITH_TIMEOUT(zoom->value(), 17, kPatience);
    QCOMPARE(zoom->accessibleName(), QStringLiteral("Zoom"));
    auto* light = page->findChild<QPushButton*>("control3");
    QCOMPARE(light->text(), QStringLiteral("Light"));
    // Not reported: not shown.
    QVERIFY(page->findChild<QWidget*>("control2") == nullptr);

    auto received = [](int number, int value) {
      return [number, value](const Json& e) {
        return e.value("event", "") == "control" && e.value("number", -1) == number &&
               e.value("value", -1) == value;
      };
    };
    QTest::mouseClick(light, Qt::LeftButton);
    QVERIFY(WaitForPhone(pixel, received(3, 0)));  // the engine sends 0 for a press
    zoom->setFocus();
    QTest::keyClick(zoom, Qt::Key_Right);
    QVERIFY(WaitForPhone(pixel, received(4, 18)));

    // Every control a keyboard reaches has a name for screen readers.
    for (QWidget* w : app->Window()->findChildren<QWidget*>()) {
      if (!w->isVisible() || w->focusPolicy() == Qt::NoFocus || qobject_cast<QTabBar*>(w)) continue;
      QVERIFY2(
          !w->accessibleName().isEmpty(),
          qPrintable(QStringLiteral("%1 %2 has no accessible name")
                         .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName())));
    }
  }

  void cameraOffMakesTheDeviceGetTheBlankPicture() {
    auto app = StartApp(Bus());
    QTRY_VERIFY_WITH_TIMEOUT(PageReady(*app), kPatience);
    QCOMPARE(app->Look(), app::TrayLook::kIdle);
    auto* off = app->Window()->findChild<QCheckBox*>("cameraOff");
    off->setFocus();
    // The device's picture: the blank one (every pixel B 0x00, G 0xB1, R 0x40).
    const std::string file = Root().toStdString() + "/blank.raw";
    // The last frame the camera was given: blank or not; none before the first.
    auto blank = [&]() -> std::optional<bool> {
      test::CommandResult r = devices_->Run({"grab", "0", "--raw", file, "--wait-frames", "0"});
      const std::string raw = test::ReadFileBytes(file);
      if (r.exitCode != 0 || raw.size() != 640u * 480 * 3) return std::nullopt;
      for (size_t i = 0; i < raw.size(); i += 3) {
        if (raw[i] != 0x00 || static_cast<uint8_t>(raw[i + 1]) != 0xB1 || raw[i + 2] != 0x40)
          return false;
      }
      return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(blank() == false, kPatience);  // the idle screen
    QTest::keyClick(off, Qt::Key_Space);
    QVERIFY(off->isChecked());
    QTRY_VERIFY_WITH_TIMEOUT(blank() == true, kPatience);
    QTRY_COMPARE_WITH_TIMEOUT(app->Look(), app::TrayLook::kOff, kPatience);
    // Off again: the idle screen comes back.
    QTest::keyClick(off, Qt::Key_Space);
    QVERIFY(!off->isChecked());
    QTRY_VERIFY_WITH_TIMEOUT(blank() == false, kPatience);
    QTRY_COMPARE_WITH_TIMEOUT(app->Look(), app::TrayLook::kIdle, kPatience);
  }

  // Stopping the service shows that it does not run; when it comes back the
  // window shows its cameras again, without a restart of the app; its button
  // starts it too.
  void theWindowFollowsTheServiceAwayAndBack() {
    auto app = StartApp(Bus());
    QTRY_VERIFY_WITH_TIMEOUT(PageReady(*app), kPatience);
    MainWindow* window = app->Window();
    auto* start = window->findChild<QPushButton*>("startService");
    for (int round = 0; round < 2; ++round) {
      QVERIFY(Bus().StopDaemon());
      QTRY_VERIFY_WITH_TIMEOUT(window->ServiceLineShown(), kPatience);
      QVERIFY2(window->ServiceLine().startsWith("The Zelvo Webcam service is not running."),
               qPrintable(window->ServiceLine()));
      QVERIFY(window->Pages().isEmpty());
      QVERIFY(!start->isHidden());
      if (round == 0) {
        SaveShot(window, "not-running.png");
        QVERIFY(Bus().StartDaemon());  // the service manager restarts it
      } else {
        QTest::mouseClick(start, Qt::LeftButton);  // the person does
      }
      QTRY_VERIFY_WITH_TIMEOUT(PageReady(*app), kPatience);
      QVERIFY(!window->ServiceLineShown());
      QTRY_VERIFY_WITH_TIMEOUT(FirstPage(*app)->StatusLine().startsWith("Looking for phones"),
                               kPatience);
      QCOMPARE(window->Tabs()->tabText(0), QStringLiteral("Zelvo Webcam"));
    }
    // The service that came back is followed as it changes, not only read once.
    test::PhoneProcess pixel(PixelPhone());
    QVERIFY(pixel.Ready());
    QTRY_VERIFY_WITH_TIMEOUT(FirstPage(*app)->StatusLine().startsWith("Streaming"), kPatience);
    QVERIFY(RowOf(FirstPage(*app), "Pixel") >= 0);
  }

  // The phone chosen last is chosen again when it appears, after the app
  // and the service were restarted.
  void theRememberedPhoneIsSelectedAgainAfterARestart() {
    auto pixel = std::make_unique<test::PhoneProcess>(PixelPhone());
    test::PhoneProcess galaxy(GalaxyPhone());
    QString pixelKey;
    {
      auto app = StartApp(Bus());
      QTRY_VERIFY_WITH_TIMEOUT(PageReady(*app), kPatience);
      CameraPage* page = FirstPage(*app);
      QTRY_VERIFY_WITH_TIMEOUT(RowOf(page, "Pixel") >= 0 && RowOf(page, "Galaxy") >= 0, kPatience);
      QTRY_VERIFY_WITH_TIMEOUT(!page->Camera()->Properties().phoneKey.isEmpty(), kPatience);
      pixelKey = KeyOf(page, "Pixel");
      if (page->Camera()->Properties().phoneKey != pixelKey) {
        Phones(page)->setCurrentRow(RowOf(page, "Pixel"));
        QTest::mouseClick(page->findChild<QPushButton*>("usePhone"), Qt::LeftButton);
      } else {
        // Already on it: the choice is made by going to Galaxy and back.
        Phones(page)->setCurrentRow(RowOf(page, "Galaxy"));
        QTest::mouseClick(page->findChild<QPushButton*>("usePhone"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(page->Camera()->Properties().phoneKey, KeyOf(page, "Galaxy"),
                                  kPatience);
        Phones(page)->setCurrentRow(RowOf(page, "Pixel"));
        QTest::mouseClick(page->findChild<QPushButton*>("usePhone"), Qt::LeftButton);
      }
      QTRY_COMPARE_WITH_TIMEOUT(page->Camera()->Properties().phoneKey, pixelKey, kPatience);
    }
    // Everything stops; Pixel is away when they start again, so the engine
    // takes Galaxy by itself.
    QVERIFY(Bus().StopDaemon());
    pixel.reset();
    auto app = StartApp(Bus());
    QTRY_VERIFY_WITH_TIMEOUT(PageReady(*app), kPatience);
    CameraPage* page = FirstPage(*app);
    QTRY_VERIFY_WITH_TIMEOUT(page->StatusLine().contains("from Galaxy"), kPatience);
    pixel = std::make_unique<test::PhoneProcess>(PixelPhone());
    QVERIFY(WaitForPhone(*pixel, Event("format_request")));
    QTRY_COMPARE_WITH_TIMEOUT(page->Camera()->Properties().phoneKey, pixelKey, kPatience);
    QTRY_VERIFY_WITH_TIMEOUT(page->StatusLine().contains("from Pixel"), kPatience);
  }

  // A tab per camera; each camera's list says which camera uses a phone.
  void aSecondCameraTellsWhichCameraUsesThePhone() {
    test::PhoneProcess pixel(PixelPhone());
    QVERIFY(pixel.Ready());
    auto app = StartApp(Bus(2));
    MainWindow* window = app->Window();
    QTRY_VERIFY_WITH_TIMEOUT(window->Pages().size() == 2 && window->Pages()[1]->Camera()->Loaded(),
                             kPatience);
    QTRY_COMPARE_WITH_TIMEOUT(window->Tabs()->tabText(1), QStringLiteral("Zelvo Webcam #2"),
                              kPatience);
    QCOMPARE(window->Tabs()->tabText(0), QStringLiteral("Zelvo Webcam"));
    CameraPage* first = window->Pages()[0];
    CameraPage* second = window->Pages()[1];
    QTRY_VERIFY_WITH_TIMEOUT(first->StatusLine().startsWith("Streaming"), kPatience);
    QTRY_VERIFY_WITH_TIMEOUT(RowOf(second, "Pixel") >= 0, kPatience);
    QCOMPARE(Phones(second)->item(RowOf(second, "Pixel"))->text(),
             QStringLiteral("Pixel · Wi-Fi · in use by camera #1"));
    QVERIFY2(second->StatusLine().startsWith("Looking for a free phone: every phone found is in "
                                             "use by another camera."),
             qPrintable(second->StatusLine()));
    // The shown tab holds the preview; the other gives it back.
    QTRY_VERIFY_WITH_TIMEOUT(!first->Preview()->Picture().isNull(), kPatience);
    window->Tabs()->setCurrentWidget(second);
    QVERIFY(first->Preview()->Picture().isNull());
  }

  // The option lists in the service every phone chosen with "Use this
  // phone", adds the one chosen while it is on, and unticked lets engines
  // take any phone again; the box follows the service's property.
  void onlyUsedPhonesGivesTheServiceThePhonesChosen() {
    test::PhoneProcess pixel(PixelPhone());
    test::PhoneProcess galaxy(GalaxyPhone());
    QVERIFY(pixel.Ready() && galaxy.Ready());
    auto app = StartApp(Bus());
    QTRY_VERIFY_WITH_TIMEOUT(PageReady(*app), kPatience);
    CameraPage* page = FirstPage(*app);
    QTRY_VERIFY_WITH_TIMEOUT(RowOf(page, "Pixel") >= 0 && RowOf(page, "Galaxy") >= 0, kPatience);
    QTRY_VERIFY_WITH_TIMEOUT(!page->Camera()->Properties().phoneKey.isEmpty(), kPatience);
    const QString pixelKey = KeyOf(page, "Pixel"), galaxyKey = KeyOf(page, "Galaxy");
    const bool onPixel = page->Camera()->Properties().phoneKey == pixelKey;
    const QString first = onPixel ? "Galaxy" : "Pixel", second = onPixel ? "Pixel" : "Galaxy";
    const QString firstKey = KeyOf(page, first);
    QDBusConnection bus = Bus().Connection();
    QCOMPARE(AllowedPhones(bus), std::optional(QStringList()));

    auto* only = app->Window()->findChild<QCheckBox*>("onlyUsedPhones");
    QVERIFY(only != nullptr && only->isEnabled() && !only->isChecked());
    QVERIFY(only->focusPolicy() & Qt::TabFocus);
    QVERIFY(!only->accessibleName().isEmpty());
    // Nothing chosen yet: ticking it would leave every phone allowed, so it stays off.
    only->setFocus();
    QTest::keyClick(only, Qt::Key_Space);
    QVERIFY(!only->isChecked());
    QCOMPARE(AllowedPhones(bus), std::optional(QStringList()));

    // A phone chosen before the option was ticked is listed when it is.
    Use(page, first);
    QTRY_COMPARE_WITH_TIMEOUT(page->Camera()->Properties().phoneKey, firstKey, kPatience);
    only->setFocus();
    QTest::keyClick(only, Qt::Key_Space);
    QVERIFY(only->isChecked());
    QTRY_COMPARE_WITH_TIMEOUT(AllowedPhones(bus), std::optional(QStringList{firstKey}), kPatience);
    // One chosen while it is on joins it.
    Use(page, second);
    QTRY_COMPARE_WITH_TIMEOUT(AllowedPhones(bus), std::optional(Sorted({pixelKey, galaxyKey})),
                              kPatience);
    QTRY_COMPARE_WITH_TIMEOUT(app->Service()->AllowedPhones(), Sorted({pixelKey, galaxyKey}),
                              kPatience);

    // Unticked: engines take any phone again.
    QTest::keyClick(only, Qt::Key_Space);
    QVERIFY(!only->isChecked());
    QTRY_COMPARE_WITH_TIMEOUT(AllowedPhones(bus), std::optional(QStringList()), kPatience);

    // Set by someone else (busctl, another app): the box shows it.
    QString error = SetAllowedPhones(bus, {pixelKey});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(only->isChecked(), kPatience);
    error = SetAllowedPhones(bus, {});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(!only->isChecked(), kPatience);
  }

  void troubleshootListsTheChecksWithTheirFixes() {
    auto app = StartApp(Bus());
    QTRY_VERIFY_WITH_TIMEOUT(PageReady(*app), kPatience);
    MainWindow* window = app->Window();
    window->Tabs()->setCurrentWidget(window->Troubleshoot());
    QTRY_VERIFY_WITH_TIMEOUT(window->Troubleshoot()->Answered(), kPatience);
    QTreeWidget* checks = window->Troubleshoot()->Checks();
    QVERIFY(checks->topLevelItemCount() > 0);
    for (int i = 0; i < checks->topLevelItemCount(); ++i) {
      const QTreeWidgetItem* item = checks->topLevelItem(i);
      QVERIFY(!item->text(0).isEmpty() && !item->text(2).isEmpty());
      QVERIFY2(QStringList({"OK", "Note", "Fix this"}).contains(item->text(1)),
               qPrintable(item->text(1)));
    }
    SaveShot(window, "troubleshoot.png");
  }
};

QTEST_MAIN(AppEndToEndTest)
#include "AppEndToEndTest.moc"

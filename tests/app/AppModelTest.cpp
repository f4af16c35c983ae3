// The app's own logic, without a bus: the words of the status line and the
// phone list, the resolution entries, the controls' table, where the preview
// sits and how a click maps to the picture, the preview ring as the service
// lays it out, the remembered phones and the autostart entry.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>
#include <cstring>
#include <vector>

#include "model/AutostartEntry.h"
#include "model/ControlTable.h"
#include "model/FormatChoices.h"
#include "model/PreviewGeometry.h"
#include "model/PreviewRingView.h"
#include "model/RememberedPhones.h"
#include "model/StatusWords.h"

using namespace zelvo::app;

// Checks the app's model classes with table-driven Qt tests: a method ending in `_data` fills
// rows, and the method of the same name runs once per row, fetching columns by name. The metatype
// declarations let the app's own types and an optional point be such columns. Camera builds the
// facts that the wording tests read, while Ring plays the writer of a shared memory area that
// PreviewRingView maps through the same descriptor. The two tests that store settings point
// XDG_CONFIG_HOME at a temporary folder before touching the classes, and unset it at the end.
Q_DECLARE_METATYPE(zelvo::app::CameraFacts)
Q_DECLARE_METATYPE(zelvo::app::ServiceState)
Q_DECLARE_METATYPE(std::optional<QPointF>)

namespace {

// The first field is the key by which a camera's phoneKey and the owners map refer to a phone; the
// last is the in-use flag.
const PhoneItem kPixel{"111", "Pixel", "wifi", false};
const PhoneItem kGalaxy{"222", "Galaxy", "usb", false};

// The defaults stand for "not known": no picture size, no rate and no owners. `owners` maps a
// phone's key to the index of the camera using it, and `index` is this camera's own, counted from
// 0.
CameraFacts Camera(int status, const QString& key, PhoneList phones, uint w = 0, uint h = 0,
                   double fps = 0, QMap<QString, int> owners = {}, int index = 0) {
  CameraFacts f;
  f.status = status;
  f.phoneKey = key;
  f.phones = phones;
  f.videoWidth = w;
  f.videoHeight = h;
  f.fps = fps;
  f.owners = owners;
  f.index = index;
  return f;
}

// A memfd laid out as the service's preview ring: 4096 bytes of header, then
// `slotCount` slots of stride * height bytes.
struct Ring {
  int fd = -1;
  unsigned char* map = nullptr;
  size_t size = 0;
  uint32_t width, height, stride, slotCount;
  // With `extra` at 0 the area ends exactly at the last slot, so a header that claims one slot
  // more cannot fit. For 4x2 frames, 20-byte rows and 3 slots the size is 4096 + 20 * 2 * 3 = 4216
  // bytes.
  Ring(uint32_t w, uint32_t h, uint32_t rowBytes, uint32_t count, size_t extra = 0)
      : width(w), height(h), stride(rowBytes), slotCount(count) {
    size = 4096 + size_t{rowBytes} * h * count + extra;
    fd = memfd_create("ring-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // A new memfd has no length, so it must grow before the mapping is written to. The added bytes
    // read as zero, which leaves the latest number and all slot sequences at 0, meaning nothing is
    // published.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) qFatal("ftruncate");
    map =
        static_cast<unsigned char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    Put32(0, 0x3152505A);  // magic
    Put32(4, 4096);        // header size
    Put32(8, w);
    Put32(12, h);
    Put32(16, rowBytes);
    Put32(20, count);
    // The six 32-bit fields end at byte 24, so this 64-bit one follows them directly. The latest
    // frame number comes at 32 and the slots' sequences start at 40, 8 bytes each.
    Put64(24, uint64_t{rowBytes} * h);  // slot size
  }
  // The ring owns both the mapping and the descriptor. The tests declare it before the view, so
  // the view is destroyed first.
  ~Ring() {
    munmap(map, size);
    close(fd);
  }
  // Copying bytes writes the host's byte order and needs no aligned pointer.
  void Put32(size_t at, uint32_t v) { std::memcpy(map + at, &v, 4); }
  void Put64(size_t at, uint64_t v) { std::memcpy(map + at, &v, 8); }
  // Frame `n` filled with one B, G, R colour; published as the latest.
  void Publish(uint64_t n, uint8_t b, uint8_t g, uint8_t r) {
    // Frames count from 1 because 0 means "none". With 3 slots, frames 1, 2 and 3 go to slots 0, 1
    // and 2, and frame 4 overwrites slot 0.
    const uint64_t slot = (n - 1) % slotCount;
    unsigned char* rows = map + 4096 + slot * stride * height;
    for (uint32_t y = 0; y < height; ++y) {
      // Only width * 4 bytes of each row are written; padding up to the stride stays zero.
      for (uint32_t x = 0; x < width; ++x) {
        unsigned char* p = rows + y * stride + x * 4;
        p[0] = b, p[1] = g, p[2] = r, p[3] = 0xFF;
      }
    }
    // The pixels come first, then the slot's sequence, then the latest number, so the header never
    // names a frame whose slot is unfinished. Plain copies are enough here, as the tests write and
    // read on one thread.
    Put64(40 + 8 * slot, n);  // sequence of the slot
    Put64(32, n);             // latest
  }
};

}  // namespace

class AppModelTest : public QObject {
  Q_OBJECT

 private slots:
  void statusLine_data() {
    QTest::addColumn<ServiceState>("service");
    QTest::addColumn<CameraFacts>("camera");
    QTest::addColumn<QString>("expected");
    const auto run = ServiceState::kRunning;
    QTest::newRow("not running") << ServiceState::kNotRunning << CameraFacts{}
                                 << "The Zelvo Webcam service is not running. Start it with the "
                                    "button beside this line; the cameras work only while it runs.";
    QTest::newRow("starting") << ServiceState::kStarting << CameraFacts{}
                              << "Starting the Zelvo Webcam service…";
    // Status 3 is the failed open. The reason ends in a space on purpose: the expected line has
    // the full stop directly after the last word, so the text must be trimmed.
    CameraFacts failed = Camera(3, "", {});
    failed.statusText = "the device service is not running ";
    QTest::newRow("open failed, why")
        << run << failed
        << "The camera could not be opened: the device service is not running. The Troubleshoot "
           "page says what to fix.";
    QTest::newRow("streaming over Wi-Fi, rate rounded")
        << run << Camera(1, "111", {kPixel, kGalaxy}, 1920, 1080, 29.6)
        << "Streaming 1920x1080 at 30 fps from Pixel over Wi-Fi.";
    // A rate of 0 drops the whole "at ... fps" part instead of printing 0.
    QTest::newRow("streaming over USB, rate not known")
        << run << Camera(1, "222", {kPixel, kGalaxy}, 1280, 720, 0)
        << "Streaming 1280x720 from Galaxy over USB.";
    // Status 1 with a 0x0 picture is a live link that has not delivered a frame size yet.
    QTest::newRow("live, no picture yet")
        << run << Camera(1, "111", {kPixel})
        << "Connected to Pixel over Wi-Fi, waiting for its picture.";
    QTest::newRow("phone chosen, link not live yet")
        << run << Camera(0, "222", {kPixel, kGalaxy}) << "Connecting to Galaxy…";
    // This camera has index 0, and cameras 1 and 2 own both listed phones, so none is free. In the
    // next row "222" has no owner, and that alone changes the advice.
    QTest::newRow("every phone on another camera")
        << run << Camera(0, "", {kPixel, kGalaxy}, 0, 0, 0, {{"111", 1}, {"222", 2}})
        << "Looking for a free phone: every phone found is in use by another camera. Open the "
           "Zelvo "
           "app on one more phone, or choose one below to move it to this camera.";
    QTest::newRow("a free phone listed")
        << run << Camera(0, "", {kPixel, kGalaxy}, 0, 0, 0, {{"111", 1}})
        << "Looking for phones: choose one below with “Use this phone”.";
    // Before the service has told a status (-1) it is looking too.
    for (int status : {-1, 0}) {
      // The status in the row's name keeps the two rows apart in the test's output.
      QTest::newRow(qPrintable(QStringLiteral("no phone, status %1").arg(status)))
          << run << Camera(status, "", {})
          << "Looking for phones. Open the Zelvo app on your phone and keep it on the same Wi-Fi "
             "as "
             "this computer, or connect it by USB. Nothing after a minute? Try “Search again”, "
             "then "
             "the Troubleshoot page.";
    }
  }
  void statusLine() {
    QFETCH(ServiceState, service);
    QFETCH(CameraFacts, camera);
    QFETCH(QString, expected);
    QCOMPARE(StatusWords::Line(service, &camera), expected);
  }

  void phoneLine_data() {
    QTest::addColumn<PhoneItem>("phone");
    QTest::addColumn<CameraFacts>("camera");
    QTest::addColumn<QString>("expected");
    // The flag has to be enough here, as the owners map is empty. The next row is the reverse: the
    // flag is off, but the map gives "111" to camera 1, which is this camera's index.
    PhoneItem linked = kPixel;
    linked.inUse = true;
    QTest::newRow("this camera's, by its flag")
        << linked << Camera(1, "111", {linked}) << "Pixel · Wi-Fi · in use by this camera";
    QTest::newRow("this camera's, by the owners")
        << kPixel << Camera(0, "111", {kPixel}, 0, 0, 0, {{"111", 1}}, 1)
        << "Pixel · Wi-Fi · in use by this camera";
    // Owner index 1 is shown as "#2", because the indexes start at 0 and the words at 1.
    QTest::newRow("another camera's, numbered from 1")
        << kGalaxy << Camera(0, "", {kGalaxy}, 0, 0, 0, {{"222", 1}})
        << "Galaxy · USB · in use by camera #2";
    QTest::newRow("free") << kGalaxy << Camera(0, "", {kGalaxy}) << "Galaxy · USB";
    // An empty transport leaves out its separator too, so no " · " trails the name.
    QTest::newRow("no name, unknown transport")
        << PhoneItem{"9", "", "", false} << Camera(0, "", {}) << "Unnamed phone";
  }
  void phoneLine() {
    QFETCH(PhoneItem, phone);
    QFETCH(CameraFacts, camera);
    QFETCH(QString, expected);
    QCOMPARE(StatusWords::PhoneLine(phone, camera), expected);
  }

  void formatChoicesStartWithAutomaticAndFollowTheTable() {
    // Out of order, index 0 and a duplicate index given, one entry of no size.
    FormatList formats{{6, 1920, 1080, 30}, {0, 0, 0, 0},          {1, 640, 360, 30},
                       {6, 1920, 1080, 60}, {4, 1280, 720, 29.97}, {9, 0, 0, 30}};
    // Six entries become three plus Automatic: the given index 0 gives way to Automatic, the
    // second index 6 (60 fps) loses to the first, and index 9 has no size. The rest are sorted by
    // index.
    QList<FormatChoice> expected{{0, "Automatic (as the app reading the camera asks)"},
                                 {1, "640x360 at 30 fps"},
                                 {4, "1280x720 at 29.97 fps"},
                                 {6, "1920x1080 at 30 fps"}};
    QCOMPARE(FormatChoices::From(formats), expected);
    // Without a table (an older service) Automatic is still there.
    QCOMPARE(FormatChoices::From({}), expected.mid(0, 1));
    // As in the status line, a rate of 0 means not known and is left out.
    QCOMPARE(FormatChoices::Label({7, 2560, 1440, 0}), QStringLiteral("2560x1440"));
  }

  void everyReportedControlHasANamedWidgetOfItsKind() {
    // The engine sends a fixed value for these, whatever the widget gives;
    // only control 4 carries its value.
    const QSet<int> fixedValue{2, 3, 5, 10, 11};
    QSet<QString> labels;
    for (int number : {2, 3, 4, 5, 10, 11}) {
      const ControlEntry entry = ControlTable::Find(number);
      QVERIFY2(entry.label != nullptr,
               qPrintable(QStringLiteral("control %1 has no name").arg(number)));
      labels.insert(ControlTable::Label(entry));
      QCOMPARE(entry.kind, fixedValue.contains(number) ? ControlKind::kPress : ControlKind::kLevel);
      if (entry.kind == ControlKind::kLevel) QVERIFY(entry.maximum > entry.minimum);
    }
    // A set drops duplicates, so six labels means no two controls share a name.
    QCOMPARE(labels.size(), 6);
    // A number the table lacks still gets an entry, with a label made from the number and a press
    // widget.
    const ControlEntry unknown = ControlTable::Find(42);
    QCOMPARE(ControlTable::Label(unknown), QStringLiteral("Control 42"));
    QCOMPARE(unknown.kind, ControlKind::kPress);
  }

  void clickMapsToThePicturesOwnCoordinates_data() {
    QTest::addColumn<QSizeF>("widget");
    QTest::addColumn<QSizeF>("picture");
    QTest::addColumn<QPointF>("click");
    QTest::addColumn<std::optional<QPointF>>("expected");
    // 16:9 in a 4:3 widget: 800x450 at y 75 (bars above and below).
    QTest::newRow("centre") << QSizeF(800, 600) << QSizeF(1920, 1080) << QPointF(400, 300)
                            << std::optional<QPointF>(QPointF(0.5, 0.5));
    QTest::newRow("picture's top left, below the bar")
        << QSizeF(800, 600) << QSizeF(1920, 1080) << QPointF(0, 75)
        << std::optional<QPointF>(QPointF(0, 0));
    // The picture starts at y 75, so 70 lies in the bar and gives no point at all, not one clamped
    // to the edge.
    QTest::newRow("in the bar above")
        << QSizeF(800, 600) << QSizeF(1920, 1080) << QPointF(400, 70) << std::optional<QPointF>();
    // x is 200 / 800 = 0.25, and y is (187.5 - 75) / 450 = 0.25: the bar is taken off before
    // dividing.
    QTest::newRow("a quarter in") << QSizeF(800, 600) << QSizeF(1920, 1080) << QPointF(200, 187.5)
                                  << std::optional<QPointF>(QPointF(0.25, 0.25));
    // Portrait in a wide widget: 270x480 at x 265 (bars left and right).
    QTest::newRow("portrait, bottom right")
        << QSizeF(800, 480) << QSizeF(1080, 1920) << QPointF(535, 480)
        << std::optional<QPointF>(QPointF(1, 1));
    QTest::newRow("portrait, in the bar left")
        << QSizeF(800, 480) << QSizeF(1080, 1920) << QPointF(264, 240) << std::optional<QPointF>();
    // A default QSizeF is invalid, so Fit must cope with a picture that has no size, and ToPicture
    // must then answer nothing.
    QTest::newRow("no picture") << QSizeF(800, 480) << QSizeF() << QPointF(10, 10)
                                << std::optional<QPointF>();
  }
  void clickMapsToThePicturesOwnCoordinates() {
    QFETCH(QSizeF, widget);
    QFETCH(QSizeF, picture);
    QFETCH(QPointF, click);
    QFETCH(std::optional<QPointF>, expected);
    const QRectF fitted = PreviewGeometry::Fit(widget, picture);
    const std::optional<QPointF> got = PreviewGeometry::ToPicture(fitted, click);
    QCOMPARE(got.has_value(), expected.has_value());
    // Past this point both optionals hold a value; reading an empty one would be undefined.
    if (!got) return;
    // The absolute tolerance also works where the expected coordinate is 0.
    QVERIFY(qAbs(got->x() - expected->x()) < 1e-9 && qAbs(got->y() - expected->y()) < 1e-9);
    // The ring is drawn where the click was.
    const QPointF back = PreviewGeometry::FromPicture(fitted, *got);
    QVERIFY(qAbs(back.x() - click.x()) < 1e-9 && qAbs(back.y() - click.y()) < 1e-9);
  }

  void previewSizeKeepsTheVideosAspect_data() {
    QTest::addColumn<QSize>("video");
    QTest::addColumn<QSize>("expected");
    QTest::newRow("larger than the limit") << QSize(1920, 1080) << QSize(1280, 720);
    QTest::newRow("smaller: never enlarged") << QSize(640, 480) << QSize(640, 480);
    // Height is the tighter limit: 1080 * 720 / 1920 = 405, which is then rounded up to the even
    // 406.
    QTest::newRow("portrait") << QSize(1080, 1920) << QSize(406, 720);
    QTest::newRow("odd sizes become even") << QSize(641, 361) << QSize(642, 362);
    // Each side is raised to at least 16, even though this gives up the 10:6 shape.
    QTest::newRow("tiny") << QSize(10, 6) << QSize(16, 16);
    QTest::newRow("not known yet: 16:9") << QSize(0, 0) << QSize(1280, 720);
  }
  void previewSizeKeepsTheVideosAspect() {
    QFETCH(QSize, video);
    QFETCH(QSize, expected);
    QCOMPARE(PreviewGeometry::RequestSize(video.width(), video.height(), QSize(1280, 720)),
             expected);
  }

  void previewRingGivesTheNewestWholeFrame() {
    // Four pixels take 16 bytes, so each row ends in 4 bytes of padding that the reader has to
    // step over.
    Ring ring(4, 2, 20, 3);  // rows padded to 20 bytes
    PreviewRingView view;
    QString error;
    QVERIFY2(view.Map(ring.fd, 20, &error), qPrintable(error));
    QImage frame;
    // The first argument is the number of the frame last shown. The result is the number of a
    // newer frame, or 0 when there is none to take.
    QCOMPARE(view.Newest(0, &frame), uint64_t{0});  // nothing published yet
    ring.Publish(1, 0x10, 0x20, 0x30);
    ring.Publish(2, 0x40, 0x50, 0x60);
    ring.Publish(3, 0x70, 0x80, 0x90);
    ring.Publish(4, 0x01, 0x02, 0x03);  // slot 0 again
    QCOMPARE(view.Newest(0, &frame), uint64_t{4});
    QCOMPARE(frame.size(), QSize(4, 2));
    // The bytes lie in memory as blue, green, red, so 01 02 03 comes back as red 3, green 2, blue
    // 1.
    QCOMPARE(frame.pixel(3, 1), qRgb(0x03, 0x02, 0x01));
    QCOMPARE(view.Newest(4, &frame), uint64_t{0});  // already shown
    // The writer is in the middle of the newest slot: no frame, not a torn one.
    ring.Put64(40 + 8 * ((5 - 1) % 3), 0);
    ring.Put64(32, 5);
    QImage untouched = frame;
    QCOMPARE(view.Newest(4, &frame), uint64_t{0});
    QCOMPARE(frame, untouched);
  }

  void previewRingWithABadHeaderIsRefused_data() {
    QTest::addColumn<size_t>("offset");
    QTest::addColumn<quint64>("value");
    QTest::addColumn<QString>("why");
    QTest::newRow("magic") << size_t{0} << quint64{0x3152505B} << "mark";
    // The "0x2" in the message is width 0 by height 2, not a hexadecimal number.
    QTest::newRow("no width") << size_t{8} << quint64{0} << "frame size 0x2";
    // Four pixels need 16 bytes, so rows 12 bytes apart would overlap.
    QTest::newRow("rows narrower than the width")
        << size_t{16} << quint64{12} << "rows are 12 bytes apart";
    // Three slots of 32 bytes end at 4096 + 96 = 4192, the size of the area; a fourth would end at
    // 4224.
    QTest::newRow("more slots than the area holds")
        << size_t{20} << quint64{4} << "4 slots do not fit";
    QTest::newRow("no slots") << size_t{20} << quint64{0} << "header (0 slots";
    QTest::newRow("header past the end") << size_t{4} << quint64{1u << 30} << "does not fit";
    // A frame takes 16 * 2 = 32 bytes, so slots of 8 would run into each other.
    QTest::newRow("slots smaller than a frame") << size_t{24} << quint64{8} << "do not fit";
  }
  void previewRingWithABadHeaderIsRefused() {
    QFETCH(size_t, offset);
    QFETCH(quint64, value);
    QFETCH(QString, why);
    Ring ring(4, 2, 16, 3);
    // Only the slot size at 24 is 64 bits wide. Writing 8 bytes at one of the other offsets would
    // also overwrite the field after it, and the refusal could then have a different cause.
    if (offset == 24) {
      ring.Put64(offset, value);
    } else {
      ring.Put32(offset, static_cast<uint32_t>(value));
    }
    // The stride the call answered follows the header, so only the header is wrong.
    const uint32_t stride = offset == 16 ? static_cast<uint32_t>(value) : 16;
    PreviewRingView view;
    QString error;
    QVERIFY(!view.Map(ring.fd, stride, &error));
    // Checking the message proves that the header was refused for this row's reason and not for
    // some other one.
    QVERIFY2(error.contains(why), qPrintable(error));
    QVERIFY(!view.Mapped());
  }

  void previewRingStrideMustBeTheOneAnswered() {
    Ring ring(4, 2, 16, 3);
    PreviewRingView view;
    QString error;
    // Twenty bytes would be wide enough for the 4 pixels, but the header says 16. Disagreement
    // alone is a reason to refuse.
    QVERIFY(!view.Map(ring.fd, 20, &error));
    QVERIFY2(error.contains(QStringLiteral("not 20")), qPrintable(error));
  }

  void rememberedPhoneIsSelectedOnceEachTimeItAppears() {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    const QString cam = QStringLiteral("Zelvo Webcam #2");
    {
      // The inner scope destroys this object before the next one is made, so the key read below
      // has to come from the stored settings, not from memory.
      RememberedPhones first;
      first.Remember(cam, "222", "Galaxy");
    }
    RememberedPhones phones;  // the app started again
    QCOMPARE(phones.KeyFor(cam), QStringLiteral("222"));
    // Names must match in full: this one is only the beginning of the remembered camera's name.
    QCOMPARE(phones.KeyFor(QStringLiteral("Zelvo Webcam")), QString());
    const QMap<QString, int> none;
    // Not listed yet, then listed while the camera uses another phone.
    QCOMPARE(phones.OnPhones(cam, 1, {kPixel}, "111", none), std::nullopt);
    // The arguments are the camera's name and index, the phones now listed, the key of the phone
    // in use and the owners. "222" was missing from the previous list, so it counts as newly
    // appeared and is returned for selection.
    QCOMPARE(phones.OnPhones(cam, 1, {kPixel, kGalaxy}, "111", none),
             std::optional<QString>("222"));
    // Still listed: a choice made elsewhere is not undone.
    QCOMPARE(phones.OnPhones(cam, 1, {kPixel, kGalaxy}, "111", none), std::nullopt);
    // Gone and back: selected again.
    QCOMPARE(phones.OnPhones(cam, 1, {kPixel}, "111", none), std::nullopt);
    QCOMPARE(phones.OnPhones(cam, 1, {kGalaxy, kPixel}, "111", none),
             std::optional<QString>("222"));
    // Another camera uses it: not taken away.
    phones.Reset();
    // Camera 0 owns the phone while this one is camera 1. Reset forgets which phones were listed
    // but keeps the remembered choice, so without the owner this call would select "222".
    QCOMPARE(phones.OnPhones(cam, 1, {kPixel, kGalaxy}, "", {{"222", 0}}), std::nullopt);
    // Already this camera's: nothing to do (a select would reconnect it).
    phones.Reset();
    QCOMPARE(phones.OnPhones(cam, 1, {kGalaxy}, "222", {{"222", 1}}), std::nullopt);
    // The first list after the service came back counts as an appearance.
    phones.Reset();
    QCOMPARE(phones.OnPhones(cam, 1, {kGalaxy}, "", none), std::optional<QString>("222"));
    qunsetenv("XDG_CONFIG_HOME");
  }

  void execArgumentsAreQuotedAsDesktopEntriesSay_data() {
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "/usr/bin/zelvo-webcam"
                           << "/usr/bin/zelvo-webcam";
    QTest::newRow("space") << "/opt/My Apps/zelvo-webcam"
                           << "\"/opt/My Apps/zelvo-webcam\"";
    // Two layers of escaping apply: quoting the argument turns $ into \$, and the entry file's own
    // string rules then double that backslash. The file holds \\$.
    QTest::newRow("dollar") << "/opt/$x/a"
                            << "\"/opt/\\\\$x/a\"";
    // One backslash becomes two by quoting and four by the string rules; the C++ literal doubles
    // them once more.
    QTest::newRow("backslash") << "/opt/a\\b"
                               << "\"/opt/a\\\\\\\\b\"";
    // A percent sign starts a field code in Exec, so it is doubled; it does not call for quotes.
    QTest::newRow("percent") << "/opt/100%/a"
                             << "/opt/100%%/a";
    QTest::newRow("double quote") << "/opt/\"q\"/a"
                                  << "\"/opt/\\\\\"q\\\\\"/a\"";
  }
  void execArgumentsAreQuotedAsDesktopEntriesSay() {
    QFETCH(QString, argument);
    QFETCH(QString, expected);
    QCOMPARE(AutostartEntry::QuoteExecArgument(argument), expected);
  }

  void startAtLoginWritesAValidAutostartEntryAndRemovesIt() {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    QVERIFY(!AutostartEntry::Enabled());
    QString error;
    // The folder is empty at this point, so Set must also create the autostart directory.
    QVERIFY2(AutostartEntry::Set(true, "/opt/My Apps/zelvo-webcam", &error), qPrintable(error));
    QCOMPARE(AutostartEntry::Path(), config.path() + "/autostart/org.zelvo.Webcam.desktop");
    QVERIFY(AutostartEntry::Enabled());
    QFile file(AutostartEntry::Path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // The newlines on both sides pin the whole line, and --hidden stands outside the quotes so
    // that it is an argument of its own.
    QVERIFY2(text.contains("\nExec=\"/opt/My Apps/zelvo-webcam\" --hidden\n"), qPrintable(text));
    // The validator is optional: where it is not installed, this part is skipped and the test can
    // still pass.
    if (!QStandardPaths::findExecutable("desktop-file-validate").isEmpty()) {
      QProcess validate;
      validate.start("desktop-file-validate", {AutostartEntry::Path()});
      QVERIFY(validate.waitForFinished(30000));
      const QString said =
          QString::fromUtf8(validate.readAllStandardOutput() + validate.readAllStandardError());
      // Any output fails the test as well, which catches remarks the tool prints while still
      // exiting with 0.
      QVERIFY2(validate.exitCode() == 0 && said.isEmpty(), qPrintable(said));
    }
    // Switched off elsewhere (the desktop's own settings): not enabled.
    file.close();
    QVERIFY(file.open(QIODevice::Append));
    // Hidden=true in a desktop entry means it is to be treated as deleted, so Enabled has to read
    // the file and not just see that it exists.
    file.write("Hidden=true\n");
    file.close();
    QVERIFY(!AutostartEntry::Enabled());
    // Removing needs no program path, hence the empty string.
    QVERIFY(AutostartEntry::Set(false, QString(), &error));
    QVERIFY(!QFile::exists(AutostartEntry::Path()));
    QVERIFY(AutostartEntry::Set(false, QString(), &error));  // nothing to remove: fine
    qunsetenv("XDG_CONFIG_HOME");
  }
};

// The guiless main creates only a core application, so these tests need no display; QImage works
// without one.
QTEST_GUILESS_MAIN(AppModelTest)
#include "AppModelTest.moc"

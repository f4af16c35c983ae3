/*
 * Turns what the bus reported into the sentences the window shows. Line goes from the most general
 * obstacle to the most specific state: service, missing camera, failed open, streaming,
 * connecting, then searching, and the first match decides. PhoneLine describes one list entry, and
 * both find a phone's user through the `owners` map.
 */
#include "model/StatusWords.h"

#include <cmath>

namespace zelvo::app {
namespace {

// The pointer leads into `camera.phones`, so it is good only as long as that list is left
// unchanged.
const PhoneItem* Find(const CameraFacts& camera, const QString& key) {
  for (const PhoneItem& p : camera.phones) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

}  // namespace

QString StatusWords::Transport(const QString& transport) {
  if (transport == QLatin1String("wifi")) return tr("Wi-Fi");
  if (transport == QLatin1String("usb")) return tr("USB");
  // A transport not known here is shown by its own name, and an empty one stays empty, which the
  // callers take as unknown.
  return transport;
}

QString StatusWords::PhoneName(const CameraFacts& camera, const QString& key) {
  const PhoneItem* p = Find(camera, key);
  return p != nullptr ? p->name : QString();
}

QString StatusWords::Line(ServiceState service, const CameraFacts* camera) {
  switch (service) {
    case ServiceState::kStarting:
      return tr("Starting the Zelvo Webcam service…");
    case ServiceState::kNotRunning:
      return tr(
          "The Zelvo Webcam service is not running. Start it with the button beside this "
          "line; the cameras work only while it runs.");
    case ServiceState::kRunning:
      break;
  }
  if (camera == nullptr) return tr("The Zelvo Webcam service runs no camera.");
  const CameraFacts& c = *camera;
  if (c.status == 3) {
    QString why = c.statusText.trimmed();
    if (why.isEmpty()) why = tr("the device service may not be running");
    return tr("The camera could not be opened: %1. The Troubleshoot page says what to fix.")
        .arg(why);
  }
  // A key may be set while its phone is missing from the list; the sentences then say "the phone"
  // and leave out the transport.
  const PhoneItem* used = c.phoneKey.isEmpty() ? nullptr : Find(c, c.phoneKey);
  const QString name = used != nullptr ? used->name : tr("the phone");
  if (c.status == 1) {
    const QString over = used != nullptr ? Transport(used->transport) : QString();
    // Status 1 with no video size means the connection stands but no picture has come yet.
    if (c.videoWidth == 0 || c.videoHeight == 0) {
      return over.isEmpty()
                 ? tr("Connected to %1, waiting for its picture.").arg(name)
                 : tr("Connected to %1 over %2, waiting for its picture.").arg(name, over);
    }
    const QString size = QStringLiteral("%1x%2").arg(c.videoWidth).arg(c.videoHeight);
    // Rounded to a whole number: 29.97 shows as 30, while 0.4 becomes 0 and drops the rate from
    // the sentence.
    const long fps = std::lround(c.fps);
    // Name and transport are filled in by one last arg() call, so a percent sign followed by a
    // digit in a phone's name is not taken for a placeholder.
    if (fps > 0 && !over.isEmpty())
      return tr("Streaming %1 at %2 fps from %3 over %4.").arg(size).arg(fps).arg(name, over);
    if (fps > 0) return tr("Streaming %1 at %2 fps from %3.").arg(size).arg(fps).arg(name);
    if (!over.isEmpty()) return tr("Streaming %1 from %2 over %3.").arg(size, name, over);
    return tr("Streaming %1 from %2.").arg(size, name);
  }
  // Reached only for a status other than 1 and 3: the phone is chosen but does not stream yet.
  if (used != nullptr) return tr("Connecting to %1…").arg(name);
  bool anyFree = false;
  for (const PhoneItem& p : c.phones) {
    auto owner = c.owners.constFind(p.key);
    // A phone counts as free when no camera owns it or when this one does.
    if (owner == c.owners.constEnd() || owner.value() == c.index) anyFree = true;
  }
  if (!c.phones.isEmpty() && !anyFree) {
    return tr(
        "Looking for a free phone: every phone found is in use by another camera. Open the "
        "Zelvo app on one more phone, or choose one below to move it to this camera.");
  }
  if (!c.phones.isEmpty()) return tr("Looking for phones: choose one below with “Use this phone”.");
  return tr(
      "Looking for phones. Open the Zelvo app on your phone and keep it on the same Wi-Fi as "
      "this computer, or connect it by USB. Nothing after a minute? Try “Search again”, "
      "then the Troubleshoot page.");
}

QString StatusWords::PhoneLine(const PhoneItem& phone, const CameraFacts& camera) {
  QString line = phone.name.isEmpty() ? tr("Unnamed phone") : phone.name;
  const QString transport = Transport(phone.transport);
  if (!transport.isEmpty()) line += QStringLiteral(" · ") + transport;
  auto owner = camera.owners.constFind(phone.key);
  if (phone.inUse || (owner != camera.owners.constEnd() && owner.value() == camera.index)) {
    line += QStringLiteral(" · ") + tr("in use by this camera");
  } else if (owner != camera.owners.constEnd()) {
    // Indexes start at 0 and the shown numbers at 1, so owner 1 reads "camera #2".
    line += QStringLiteral(" · ") + tr("in use by camera #%1").arg(owner.value() + 1);
  }
  return line;
}

}  // namespace zelvo::app

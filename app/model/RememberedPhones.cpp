/*
 * Keeps the user's phone choices in an INI file and decides when one should be selected again.
 * Remember writes a choice, KeyFor and Chosen read it back, and OnPhones compares each new phone
 * list with the previous one held in `listed_`. That map lives in memory only, so after a start or
 * a Reset each camera's next list counts as its first.
 */
#include "model/RememberedPhones.h"

#include <QSettings>
#include <QStandardPaths>

namespace zelvo::app {
namespace {

// Hex of the UTF-8 bytes keeps the group name to plain letters and digits: "Cam #1" becomes
// "camera-43616d202331".
QString Group(const QString& camera) {
  // Camera names hold spaces and '#': a group name of their own would be
  // escaped differently by each settings format, so the name is a value.
  return QStringLiteral("camera-") + QString::fromLatin1(camera.toUtf8().toHex());
}

}  // namespace

QString RememberedPhones::FilePath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/zelvo-webcam/app.conf");
}

RememberedPhones::RememberedPhones()
    : settings_(std::make_unique<QSettings>(FilePath(), QSettings::IniFormat)) {}

RememberedPhones::~RememberedPhones() = default;

void RememberedPhones::Remember(const QString& camera, const QString& key,
                                const QString& phoneName) {
  settings_->beginGroup(Group(camera));
  settings_->setValue(QStringLiteral("camera"), camera);
  settings_->setValue(QStringLiteral("phone"), key);
  settings_->setValue(QStringLiteral("phoneName"), phoneName);
  settings_->endGroup();
  // Read after endGroup, since this list belongs to the whole file and not to one camera.
  QStringList chosen = settings_->value(QStringLiteral("chosenPhones")).toStringList();
  if (!chosen.contains(key)) {
    chosen << key;
    chosen.sort();
    settings_->setValue(QStringLiteral("chosenPhones"), chosen);
  }
  // Writes the choice out now instead of waiting for QSettings to do it later.
  settings_->sync();
  listed_[camera].insert(key);  // chosen while listed: this appearance is handled
}

QString RememberedPhones::KeyFor(const QString& camera) const {
  return settings_->value(Group(camera) + QStringLiteral("/phone")).toString();
}

QStringList RememberedPhones::Chosen() const {
  QSet<QString> keys;
  for (const QString& key : settings_->value(QStringLiteral("chosenPhones")).toStringList())
    keys.insert(key);
  // Settings written before the set was kept still name each camera's last phone.
  for (const QString& group : settings_->childGroups()) {
    if (!group.startsWith(QLatin1String("camera-"))) continue;
    const QString key = settings_->value(group + QStringLiteral("/phone")).toString();
    if (!key.isEmpty()) keys.insert(key);
  }
  QStringList out(keys.begin(), keys.end());
  out.sort();
  return out;
}

std::optional<QString> RememberedPhones::OnPhones(const QString& camera, int index,
                                                  const PhoneList& phones, const QString& phoneKey,
                                                  const QMap<QString, int>& owners) {
  QSet<QString> now;
  for (const PhoneItem& p : phones) now.insert(p.key);
  QSet<QString> before = listed_.value(camera);
  // The list is stored before the early returns, so an appearance turned down below is used up
  // too: the phone must leave the list and come back to be considered again.
  listed_[camera] = now;
  const QString remembered = KeyFor(camera);
  if (remembered.isEmpty() || !now.contains(remembered) || before.contains(remembered))
    return std::nullopt;
  if (phoneKey == remembered) return std::nullopt;
  auto owner = owners.constFind(remembered);
  // A phone held by another camera is not pulled away from it; an owner entry naming this camera
  // is no obstacle.
  if (owner != owners.constEnd() && owner.value() != index) return std::nullopt;
  return remembered;
}

void RememberedPhones::Reset() {
  listed_.clear();
}

}  // namespace zelvo::app

// Remembers per camera the phone the user chose last (in the app's settings
// file, $XDG_CONFIG_HOME/zelvo-webcam/app.conf) and says when to select it
// again: when it appears in the camera's list while the camera uses another
// phone and no other camera uses it. Keeps too every phone the user ever
// chose, for "Connect automatically only to phones I have used". Used on the
// GUI thread.
#pragma once

#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "model/BusTypes.h"

class QSettings;

namespace zelvo::app {

class RememberedPhones {
 public:
  RememberedPhones();
  ~RememberedPhones();
  RememberedPhones(const RememberedPhones&) = delete;
  RememberedPhones& operator=(const RememberedPhones&) = delete;

  // The settings file.
  static QString FilePath();

  // The user chose `key` for the camera named `camera`: remember it.
  void Remember(const QString& camera, const QString& key, const QString& phoneName);
  // The phone remembered for that camera, "" when none.
  QString KeyFor(const QString& camera) const;
  // Every phone the user chose for any camera, sorted.
  QStringList Chosen() const;

  // The camera's list changed: the key to select now, if any. The remembered
  // phone is selected once each time it appears (on the first list too), so
  // a choice made elsewhere while it stays listed is not undone.
  // `owners`: phone key -> index of the camera using it.
  std::optional<QString> OnPhones(const QString& camera, int index, const PhoneList& phones,
                                  const QString& phoneKey, const QMap<QString, int>& owners);
  // Forgets which phones were listed (the service went away): the next list
  // is a first list again.
  void Reset();

 private:
  std::unique_ptr<QSettings> settings_;
  QHash<QString, QSet<QString>> listed_;  // camera -> keys in its last list
};

}  // namespace zelvo::app

// The records of the webcam service's bus interface as the app holds them,
// with their D-Bus marshalling (QtDBus's QDBusArgument operators). Plain
// values; any thread.
#pragma once

#include <QDBusArgument>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>

namespace zelvo::app {

// One item of a camera's Phones property, a(sssb).
struct PhoneItem {
  QString key;         // what SelectPhone takes
  QString name;        // the phone's own name
  QString transport;   // "wifi" or "usb"
  bool inUse = false;  // linked to the camera whose list this is
  bool operator==(const PhoneItem&) const = default;
};

// One item of a camera's Formats property, a(iuud): index 0 is automatic.
struct FormatItem {
  int index = 0;
  uint width = 0, height = 0;
  double rate = 0;
  bool operator==(const FormatItem&) const = default;
};

// One check of the manager's Diagnose(), a(sss).
struct CheckItem {
  QString name;
  QString verdict;  // "ok", "note" or "fix"
  QString text;
  bool operator==(const CheckItem&) const = default;
};

using PhoneList = QList<PhoneItem>;
using FormatList = QList<FormatItem>;
using CheckList = QList<CheckItem>;
using ControlValues = QMap<int, int>;  // a{ii}: control number -> last reported value

// Registers the types with Qt's meta-type and D-Bus systems; call once
// before the first bus call (ServiceClient does).
void RegisterBusTypes();

QDBusArgument& operator<<(QDBusArgument& out, const PhoneItem& item);
const QDBusArgument& operator>>(const QDBusArgument& in, PhoneItem& item);
QDBusArgument& operator<<(QDBusArgument& out, const FormatItem& item);
const QDBusArgument& operator>>(const QDBusArgument& in, FormatItem& item);
QDBusArgument& operator<<(QDBusArgument& out, const CheckItem& item);
const QDBusArgument& operator>>(const QDBusArgument& in, CheckItem& item);

}  // namespace zelvo::app

Q_DECLARE_METATYPE(zelvo::app::PhoneItem)
Q_DECLARE_METATYPE(zelvo::app::FormatItem)
Q_DECLARE_METATYPE(zelvo::app::CheckItem)

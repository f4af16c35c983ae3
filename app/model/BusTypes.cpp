/*
 * Teaches QtDBus to pack and unpack the service's records. Each operator pair streams the fields
 * of one structure, and RegisterBusTypes() makes the records, their lists and the control map
 * known. The lists and the map need no operators here, since QtDBus has templates for containers
 * of streamable types.
 */
#include "model/BusTypes.h"

#include <QDBusMetaType>

namespace zelvo::app {

void RegisterBusTypes() {
  // A function-local static runs its initialiser once, so repeated calls do nothing.
  static const bool once = [] {
    qDBusRegisterMetaType<PhoneItem>();
    qDBusRegisterMetaType<FormatItem>();
    qDBusRegisterMetaType<CheckItem>();
    qDBusRegisterMetaType<PhoneList>();
    qDBusRegisterMetaType<FormatList>();
    qDBusRegisterMetaType<CheckList>();
    qDBusRegisterMetaType<ControlValues>();
    return true;
  }();
  (void)once;
}

// The field order is the wire format, here (sssb).
QDBusArgument& operator<<(QDBusArgument& out, const PhoneItem& item) {
  out.beginStructure();
  out << item.key << item.name << item.transport << item.inUse;
  out.endStructure();
  return out;
}

// Must read in the order written: swapping two strings would go unnoticed, as their types match.
const QDBusArgument& operator>>(const QDBusArgument& in, PhoneItem& item) {
  in.beginStructure();
  in >> item.key >> item.name >> item.transport >> item.inUse;
  in.endStructure();
  return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const FormatItem& item) {
  out.beginStructure();
  // The C++ types fix the signature: int, uint, uint and double give (iuud).
  out << item.index << item.width << item.height << item.rate;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, FormatItem& item) {
  in.beginStructure();
  in >> item.index >> item.width >> item.height >> item.rate;
  in.endStructure();
  return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const CheckItem& item) {
  out.beginStructure();
  out << item.name << item.verdict << item.text;
  out.endStructure();
  return out;
}

// All three fields are strings, so only their order tells them apart.
const QDBusArgument& operator>>(const QDBusArgument& in, CheckItem& item) {
  in.beginStructure();
  in >> item.name >> item.verdict >> item.text;
  in.endStructure();
  return in;
}

}  // namespace zelvo::app

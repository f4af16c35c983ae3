// Property values as QtDBus delivers them: basic types arrive as
// themselves, arrays and structures as a QDBusArgument still to be read.
#pragma once

#include <QDBusArgument>
#include <QDBusVariant>
#include <QVariant>

namespace zelvo::app {

template <typename T>
T FromVariant(const QVariant& value) {
  if (value.canConvert<QDBusVariant>() && value.metaType() == QMetaType::fromType<QDBusVariant>())
    return FromVariant<T>(value.value<QDBusVariant>().variant());
  if (value.metaType() == QMetaType::fromType<QDBusArgument>())
    return qdbus_cast<T>(value.value<QDBusArgument>());
  return value.value<T>();
}

}  // namespace zelvo::app

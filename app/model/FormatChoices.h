// The entries of the resolution choice: "Automatic" first, then every entry
// of the service's fixed format table by size and rate. Any thread.
#pragma once

#include <QCoreApplication>
#include <QList>
#include <QString>

#include "model/BusTypes.h"

namespace zelvo::app {

struct FormatChoice {
  int index = 0;  // what SetVideoFormat takes
  QString label;
  bool operator==(const FormatChoice&) const = default;
};

class FormatChoices {
  Q_DECLARE_TR_FUNCTIONS(FormatChoices)

 public:
  // Automatic (index 0) always comes first, whether or not the table names
  // it; the others follow by index, once each, without entries of no size.
  static QList<FormatChoice> From(const FormatList& formats);
  // "1920x1080 at 30 fps" ("1920x1080" when the rate is not known).
  static QString Label(const FormatItem& format);
};

}  // namespace zelvo::app

/*
 * Turns the service's format table into the entries of the resolution choice, filtered, sorted by
 * index and labelled, behind a fixed first entry for index 0.
 */
#include "model/FormatChoices.h"

#include <QLocale>
#include <algorithm>

namespace zelvo::app {

QString FormatChoices::Label(const FormatItem& format) {
  const QString size = QStringLiteral("%1x%2").arg(format.width).arg(format.height);
  // The negated test also catches a NaN rate, which `rate <= 0` would let through.
  if (!(format.rate > 0)) return size;
  // 29.97 stays 29.97; 30.0 is written 30.
  return tr("%1 at %2 fps").arg(size, QLocale().toString(format.rate, 'g', 4));
}

QList<FormatChoice> FormatChoices::From(const FormatList& formats) {
  FormatList sorted;
  for (const FormatItem& f : formats) {
    // Index 0 is skipped here because the automatic entry is added by hand below.
    if (f.index <= 0 || f.width == 0 || f.height == 0) continue;
    bool seen = std::any_of(sorted.begin(), sorted.end(),
                            [&](const FormatItem& s) { return s.index == f.index; });
    // Of several entries with one index, the first is kept.
    if (!seen) sorted.push_back(f);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const FormatItem& a, const FormatItem& b) { return a.index < b.index; });
  QList<FormatChoice> choices{{0, tr("Automatic (as the app reading the camera asks)")}};
  for (const FormatItem& f : sorted) choices.push_back({f.index, Label(f)});
  return choices;
}

}  // namespace zelvo::app

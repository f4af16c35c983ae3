#include "model/ControlTable.h"

namespace zelvo::app {
namespace {

// Number, label, widget. The values of the press controls are ignored by the
// engine (it sends a fixed value); the level is sent unchanged.
const ControlEntry kControls[] = {
    {2, QT_TRANSLATE_NOOP("ControlTable", "Switch camera"), ControlKind::kPress, 0, 0},
    {3, QT_TRANSLATE_NOOP("ControlTable", "Light"), ControlKind::kPress, 0, 0},
    {4, QT_TRANSLATE_NOOP("ControlTable", "Zoom"), ControlKind::kLevel, 0, 100},
    {5, QT_TRANSLATE_NOOP("ControlTable", "Mirror"), ControlKind::kPress, 0, 0},
    {10, QT_TRANSLATE_NOOP("ControlTable", "Rotate"), ControlKind::kPress, 0, 0},
    {11, QT_TRANSLATE_NOOP("ControlTable", "Focus again"), ControlKind::kPress, 0, 0},
};

}  // namespace

ControlEntry ControlTable::Find(int number) {
  for (const ControlEntry& c : kControls) {
    if (c.number == number) return c;
  }
  return ControlEntry{number, nullptr, ControlKind::kPress, 0, 0};
}

QString ControlTable::Label(const ControlEntry& entry) {
  if (entry.label == nullptr) return tr("Control %1").arg(entry.number);
  return tr(entry.label);
}

QList<ControlEntry> ControlTable::All() {
  return QList<ControlEntry>(std::begin(kControls), std::end(kControls));
}

}  // namespace zelvo::app

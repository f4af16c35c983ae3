// The one table that names the phone's controls and says which widget each
// takes: a label change is one line here. Control numbers are those of the
// engine's ButtonEvent; the phone reports 2, 3, 4, 5, 10 and 11. Any thread.
#pragma once

#include <QCoreApplication>
#include <QList>
#include <QString>

namespace zelvo::app {

enum class ControlKind {
  kPress,  // a button: the phone acts on the press, the value sent does not matter
  kLevel,  // a slider from `minimum` to `maximum`: the value is sent as it is
};

struct ControlEntry {
  int number = 0;
  const char* label = nullptr;  // untranslated (QT_TRANSLATE_NOOP); Label() translates
  ControlKind kind = ControlKind::kPress;
  int minimum = 0, maximum = 0;
};

class ControlTable {
  Q_DECLARE_TR_FUNCTIONS(ControlTable)

 public:
  // The entry for `number`; a control the table does not know is a press
  // button named after its number.
  static ControlEntry Find(int number);
  // Its label in the user's language.
  static QString Label(const ControlEntry& entry);
  // The known entries, in the order the window shows them.
  static QList<ControlEntry> All();
};

}  // namespace zelvo::app

// The Troubleshoot page: the service's checks (Diagnose) with their verdict
// and what to do, run when the page is shown and on request. GUI thread.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QWidget>

#include "bus/ServiceClient.h"

namespace zelvo::app {

class TroubleshootPage : public QWidget {
  Q_OBJECT

 public:
  explicit TroubleshootPage(ServiceClient* service, QWidget* parent = nullptr);

  // Runs the checks (again).
  void Run();
  // True once the last run has answered.
  bool Answered() const { return answered_; }
  QTreeWidget* Checks() const { return checks_; }
  // The verdict in words: "OK", "Note", "Fix this".
  static QString Verdict(const QString& verdict);

 private:
  ServiceClient* service_;
  QLabel* summary_;
  QPushButton* again_;
  QTreeWidget* checks_;
  bool answered_ = false;
  int runs_ = 0;
};

}  // namespace zelvo::app

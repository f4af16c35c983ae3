/*
 * Shows the service's checks in a three-column table with a summary above. Run hands the service a
 * callback, and the answer fills the table there, counts the checks marked "fix" and sets the
 * summary. Each run takes a new number from runs_, by which the callback tells whether it still
 * belongs to the latest run.
 */
#include "ui/TroubleshootPage.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPointer>
#include <QVBoxLayout>

namespace zelvo::app {

TroubleshootPage::TroubleshootPage(ServiceClient* service, QWidget* parent)
    : QWidget(parent), service_(service) {
  summary_ = new QLabel(this);
  summary_->setObjectName(QStringLiteral("checksSummary"));
  summary_->setWordWrap(true);
  summary_->setAccessibleName(tr("Summary of the checks"));
  again_ = new QPushButton(tr("Run the checks &again"), this);
  again_->setObjectName(QStringLiteral("runChecks"));
  again_->setAccessibleName(tr("Run the checks again"));
  checks_ = new QTreeWidget(this);
  checks_->setObjectName(QStringLiteral("checks"));
  checks_->setAccessibleName(tr("Checks and their fixes"));
  checks_->setColumnCount(3);
  checks_->setHeaderLabels({tr("Check"), tr("Result"), tr("What it found, what to do")});
  checks_->setRootIsDecorated(false);
  checks_->setWordWrap(true);
  checks_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  checks_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  checks_->header()->setStretchLastSection(true);
  auto* top = new QHBoxLayout;
  top->addWidget(summary_, 1);
  top->addWidget(again_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(checks_, 1);
  connect(again_, &QPushButton::clicked, this, &TroubleshootPage::Run);
  summary_->setText(tr("The checks run when this page opens."));
}

QString TroubleshootPage::Verdict(const QString& verdict) {
  if (verdict == QLatin1String("ok")) return tr("OK");
  if (verdict == QLatin1String("note")) return tr("Note");
  if (verdict == QLatin1String("fix")) return tr("Fix this");
  // An unknown verdict is shown as the service sent it.
  return verdict;
}

void TroubleshootPage::Run() {
  answered_ = false;
  // Counted before the state is looked at, so a run that finds the service down also makes earlier
  // answers stale.
  const int run = ++runs_;
  if (service_->State() != ServiceState::kRunning) {
    checks_->clear();
    summary_->setText(tr("The checks are made by the Zelvo Webcam service, which is not running."));
    answered_ = true;
    return;
  }
  summary_->setText(tr("Checking…"));
  again_->setEnabled(false);
  QPointer<TroubleshootPage> self(this);
  service_->Diagnose([self, run](const CheckList& checks, const QString& error) {
    // Drops the answer when the page is gone or a newer run has begun: run 1 answering after run 2
    // started finds runs_ at 2.
    if (self == nullptr || run != self->runs_) return;
    self->again_->setEnabled(true);
    self->checks_->clear();
    self->answered_ = true;
    if (!error.isEmpty()) {
      self->summary_->setText(tr("The checks could not be run: %1").arg(error));
      return;
    }
    int fixes = 0;
    for (const CheckItem& c : checks) {
      // Giving the tree as parent adds the row to it, and the tree owns it.
      auto* item = new QTreeWidgetItem(self->checks_, {c.name, Verdict(c.verdict), c.text});
      item->setToolTip(2, c.text);
      if (c.verdict == QLatin1String("fix")) {
        ++fixes;
        item->setForeground(1, QColor(0xb0, 0x00, 0x20));
      }
    }
    // The count goes to tr() as the number behind %n, which also picks the plural form in a
    // translation.
    self->summary_->setText(
        fixes == 0 ? tr("Nothing to fix was found.")
                   : tr("%n thing(s) to fix, with what to do beside each.", nullptr, fixes));
  });
}

}  // namespace zelvo::app

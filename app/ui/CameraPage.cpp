/*
 * Shows one camera and passes the user's choices on to it. A change of the camera leads to Update,
 * which reads its properties again and refreshes the status, phone list, formats, controls and
 * preview. User actions go out as calls on the camera, and the widgets follow what it reports
 * back. Lists and controls are rebuilt only when their content differs, so a selection or a drag
 * survives the frequent updates. The preview stream runs only while the page is shown, the service
 * runs and the camera is loaded.
 */
#include "ui/CameraPage.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QSplitter>
#include <QVBoxLayout>

#include "model/ControlTable.h"
#include "model/PreviewGeometry.h"
#include "model/StatusWords.h"

namespace zelvo::app {
namespace {

// Each list item carries its phone's key here, since the visible text changes with the phone's
// state and cannot identify it.
constexpr int kKeyRole = Qt::UserRole;
const QSize kPreviewLimit(1280, 720);

}  // namespace

CameraPage::CameraPage(ServiceClient* service, CameraClient* camera, RememberedPhones* remembered,
                       QWidget* parent)
    : QWidget(parent),
      service_(service),
      camera_(camera),
      remembered_(remembered),
      stream_(service->Bus()) {
  preview_ = new PreviewWidget(this);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("status"));
  status_->setWordWrap(true);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  status_->setAccessibleName(tr("Camera status"));
  error_ = new QLabel(this);
  error_->setObjectName(QStringLiteral("error"));
  error_->setWordWrap(true);
  error_->setStyleSheet(QStringLiteral("color: #b00020"));
  error_->setAccessibleName(tr("Last error"));
  error_->hide();

  auto* phonesLabel = new QLabel(tr("&Phones"), this);
  phones_ = new QListWidget(this);
  phones_->setObjectName(QStringLiteral("phones"));
  phones_->setAccessibleName(tr("Phones found"));
  phonesLabel->setBuddy(phones_);
  use_ = new QPushButton(tr("&Use this phone"), this);
  use_->setObjectName(QStringLiteral("usePhone"));
  use_->setAccessibleName(tr("Use this phone"));
  use_->setEnabled(false);
  search_ = new QPushButton(tr("&Search again"), this);
  search_->setObjectName(QStringLiteral("searchAgain"));
  search_->setAccessibleName(tr("Search again"));
  auto* phoneButtons = new QHBoxLayout;
  phoneButtons->addWidget(use_);
  phoneButtons->addWidget(search_);

  auto* formatLabel = new QLabel(tr("&Resolution"), this);
  formats_ = new QComboBox(this);
  formats_->setObjectName(QStringLiteral("resolution"));
  formats_->setAccessibleName(tr("Resolution"));
  formatLabel->setBuddy(formats_);

  controlsBox_ = new QGroupBox(tr("Phone controls"), this);
  controlsBox_->setObjectName(QStringLiteral("controls"));
  controlsGrid_ = new QGridLayout(controlsBox_);
  noControls_ = new QLabel(tr("The phone has reported no controls yet."), controlsBox_);
  noControls_->setWordWrap(true);
  // The note keeps row 0 for good; UpdateControls places its widgets from row 1.
  controlsGrid_->addWidget(noControls_, 0, 0, 1, 2);

  auto* side = new QVBoxLayout;
  side->addWidget(phonesLabel);
  side->addWidget(phones_, 1);
  side->addLayout(phoneButtons);
  side->addSpacing(8);
  side->addWidget(formatLabel);
  side->addWidget(formats_);
  side->addSpacing(8);
  side->addWidget(controlsBox_);
  auto* sideWidget = new QWidget(this);
  sideWidget->setLayout(side);
  sideWidget->setMinimumWidth(330);

  auto* left = new QVBoxLayout;
  left->addWidget(preview_, 1);
  left->addWidget(status_);
  left->addWidget(error_);
  auto* row = new QHBoxLayout(this);
  row->addLayout(left, 3);
  row->addWidget(sideWidget, 1);

  setTabOrder(preview_, phones_);
  setTabOrder(phones_, use_);
  setTabOrder(use_, search_);
  setTabOrder(search_, formats_);

  connect(camera_, &CameraClient::changed, this, [this] { Update(); });
  // The message stays until the user chooses another phone with UseSelectedPhone, which hides it.
  connect(camera_, &CameraClient::callFailed, this, [this](const QString& what) {
    error_->setText(what);
    error_->show();
  });
  // Whether "Use this phone" is enabled depends on the selected row, so moving the selection needs
  // a refresh too.
  connect(phones_, &QListWidget::currentItemChanged, this, [this] { Update(); });
  connect(phones_, &QListWidget::itemActivated, this, [this] { UseSelectedPhone(); });
  connect(use_, &QPushButton::clicked, this, [this] { UseSelectedPhone(); });
  connect(search_, &QPushButton::clicked, service_, &ServiceClient::Refresh);
  // `activated` reports the user's choice only, so the setCurrentIndex call in UpdateFormats does
  // not send a format. The combo box rows match `choices_` one to one.
  connect(formats_, &QComboBox::activated, this, [this](int chosen) {
    if (chosen >= 0 && chosen < choices_.size()) camera_->SetVideoFormat(choices_[chosen].index);
  });
  connect(preview_, &PreviewWidget::focusRequested, this,
          [this](const QPointF& p) { camera_->Focus(p.x(), p.y()); });
  // Runs for each frame, so only the status line is refreshed and not the whole page.
  connect(&stream_, &PreviewStream::frame, this, [this](const QImage& picture) {
    preview_->SetPicture(picture);
    UpdateStatus();  // the rate in the status line follows the frames
  });
  connect(&stream_, &PreviewStream::failed, this, [this](const QString& why) {
    // Closed, so that the camera's next change asks for the preview again.
    stream_.Close();
    preview_->Clear(tr("No preview: %1").arg(why));
  });
  preview_->Clear(tr("No picture yet: the phone's picture shows here while it streams."));
  Update();
}

CameraFacts CameraPage::Facts() const {
  const CameraProperties& p = camera_->Properties();
  CameraFacts f;
  f.status = p.status;
  f.statusText = p.statusText;
  f.phoneKey = p.phoneKey;
  f.phones = p.phones;
  f.videoWidth = p.videoWidth;
  f.videoHeight = p.videoHeight;
  // A rate left over from a closed stream is not shown; 0 makes the status line leave it out.
  f.fps = stream_.IsOpen() ? stream_.Rate() : 0;
  f.owners = service_->Owners();
  f.index = static_cast<int>(p.index);
  return f;
}

void CameraPage::UpdateStatus() {
  const CameraFacts facts = Facts();
  status_->setText(StatusWords::Line(service_->State(), &facts));
}

void CameraPage::Update() {
  const CameraFacts facts = Facts();
  status_->setText(StatusWords::Line(service_->State(), &facts));
  UpdatePhones(facts);
  UpdateFormats();
  UpdateControls();
  UpdatePreview();
  const CameraProperties& p = camera_->Properties();
  // Waits for the camera's data, because OnPhones records each list it gets and an empty one from
  // before loading would count as the first. It names a key once per appearance, so repeated
  // updates do not select the phone again.
  if (camera_->Loaded()) {
    if (auto key = remembered_->OnPhones(p.name, facts.index, p.phones, p.phoneKey, facts.owners))
      camera_->SelectPhone(*key);
  }
}

void CameraPage::UpdatePhones(const CameraFacts& facts) {
  // The key is copied before the list is cleared, as clear() deletes the items.
  const QString current = phones_->currentItem() != nullptr
                              ? phones_->currentItem()->data(kKeyRole).toString()
                              : QString();
  QStringList lines;
  for (const PhoneItem& phone : facts.phones) lines << StatusWords::PhoneLine(phone, facts);
  // Equal counts are checked first, which keeps the index into `facts.phones` in range. Text is
  // compared as well as key, since a phone's use or name can change while it stays listed.
  bool same = phones_->count() == facts.phones.size();
  for (int i = 0; same && i < phones_->count(); ++i) {
    same = phones_->item(i)->data(kKeyRole).toString() == facts.phones[i].key &&
           phones_->item(i)->text() == lines[i];
  }
  if (!same) {
    // Without the block, clear() and setCurrentItem() would raise currentItemChanged and enter
    // Update again with the list half built.
    QSignalBlocker block(phones_);
    phones_->clear();
    for (int i = 0; i < facts.phones.size(); ++i) {
      auto* item = new QListWidgetItem(lines[i], phones_);
      item->setData(kKeyRole, facts.phones[i].key);
      // If the selected phone has gone, no item matches and the selection is dropped.
      if (facts.phones[i].key == current) phones_->setCurrentItem(item);
    }
  }
  // Asked for again, as a rebuild has replaced the items.
  const QListWidgetItem* chosen = phones_->currentItem();
  // The phone the camera already uses is not chosen again: that would reconnect it.
  use_->setEnabled(chosen != nullptr && chosen->data(kKeyRole).toString() != facts.phoneKey &&
                   service_->State() == ServiceState::kRunning);
}

void CameraPage::UseSelectedPhone() {
  const QListWidgetItem* chosen = phones_->currentItem();
  if (chosen == nullptr) return;
  const QString key = chosen->data(kKeyRole).toString();
  const CameraProperties& p = camera_->Properties();
  // Activating a row gets here without the button, so its disabled state alone would not stop a
  // reconnect to the same phone.
  if (key == p.phoneKey) return;
  // Remembered before the selection goes out: the phone then counts as listed and handled when the
  // camera's next change reaches OnPhones.
  remembered_->Remember(p.name, key, StatusWords::PhoneName(Facts(), key));
  error_->hide();
  camera_->SelectPhone(key);
  emit phoneChosen(key);
}

void CameraPage::UpdateFormats() {
  const QList<FormatChoice> choices = FormatChoices::From(camera_->Properties().formats);
  QSignalBlocker block(formats_);
  if (choices != choices_) {
    choices_ = choices;
    formats_->clear();
    for (const FormatChoice& c : choices_) formats_->addItem(c.label, c.index);
  }
  // Row and format index differ: with formats 4 and 7 the rows hold 0, 4 and 7, so index 7 is row
  // 2. An index not in the table falls back to row 0, the automatic entry.
  const int wanted = formats_->findData(camera_->Properties().formatIndex);
  formats_->setCurrentIndex(wanted >= 0 ? wanted : 0);
}

void CameraPage::UpdateControls() {
  const ControlValues& values = camera_->Properties().controls;
  const QList<int> numbers = values.keys();
  // Only the set of numbers is compared. A changed value leaves the widgets in place and is
  // handled by the loop at the end.
  if (numbers != controlNumbers_) {
    controlNumbers_ = numbers;
    // Deletion waits for the event loop, so a widget whose own signal is still being handled is
    // not destroyed under it.
    for (QWidget* w : controlParts_) w->deleteLater();
    controlParts_.clear();
    controlInputs_.clear();
    noControls_->setVisible(numbers.isEmpty());
    int row = 1;
    // The table's order first, then numbers it does not know.
    QList<int> ordered;
    // Numbers 7 and 10 come out as 10, then 7, because the table knows 10 but not 7.
    for (const ControlEntry& s : ControlTable::All()) {
      if (values.contains(s.number)) ordered << s.number;
    }
    for (int n : numbers) {
      if (!ordered.contains(n)) ordered << n;
    }
    for (int number : ordered) {
      const ControlEntry entry = ControlTable::Find(number);
      const QString label = ControlTable::Label(entry);
      QWidget* widget = nullptr;
      if (entry.kind == ControlKind::kLevel) {
        auto* slider = new QSlider(Qt::Horizontal, controlsBox_);
        slider->setRange(entry.minimum, entry.maximum);
        slider->setAccessibleName(label);
        // A drag sends one value, on release, and not each position on the way.
        connect(slider, &QSlider::sliderReleased, this,
                [this, number, slider] { camera_->ButtonEvent(number, slider->value()); });
        // Keyboard steps have no release: each value is sent as it is reached.
        connect(slider, &QSlider::actionTriggered, this, [this, number, slider](int action) {
          // The signal comes before value() changes, so the new value is in sliderPosition(): one
          // step up from 40 gives 41 there while value() is still 40. SliderMove is left out
          // because a drag is sent on release.
          if (action != QAbstractSlider::SliderMove && !slider->isSliderDown())
            camera_->ButtonEvent(number, slider->sliderPosition());
        });
        auto* name = new QLabel(label, controlsBox_);
        name->setBuddy(slider);
        controlsGrid_->addWidget(name, row, 0);
        controlsGrid_->addWidget(slider, row, 1);
        // The name label is listed only for deletion; `controlInputs_` holds the widget that takes
        // the value.
        controlParts_ << name;
        widget = slider;
      } else {
        auto* button = new QPushButton(label, controlsBox_);
        button->setAccessibleName(label);
        connect(button, &QPushButton::clicked, this,
                [this, number] { camera_->ButtonEvent(number, 0); });
        controlsGrid_->addWidget(button, row, 0, 1, 2);
        widget = button;
      }
      widget->setObjectName(QStringLiteral("control%1").arg(number));
      controlParts_ << widget;
      controlInputs_.insert(number, widget);
      ++row;
    }
  }
  // Runs after a rebuild too, which gives new sliders their first value. Press buttons fail the
  // cast and are passed over.
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (auto* slider = qobject_cast<QSlider*>(controlInputs_.value(it.key()))) {
      // A slider the user is holding is not moved by a report that arrives during the drag.
      if (!slider->isSliderDown()) {
        QSignalBlocker block(slider);
        slider->setValue(it.value());
      }
    }
  }
}

void CameraPage::UpdatePreview() {
  const CameraProperties& p = camera_->Properties();
  if (!shown_ || service_->State() != ServiceState::kRunning || !camera_->Loaded()) {
    // A stream that has a path but is not open is closed as well, so Path() no longer matches and
    // a later call can open it again.
    if (stream_.IsOpen() || !stream_.Path().isEmpty()) stream_.Close();
    return;
  }
  const QSize wanted = PreviewGeometry::RequestSize(p.videoWidth, p.videoHeight, kPreviewLimit);
  // Update comes here often, so an unchanged camera and size must not restart the stream. An
  // unknown video size and 1920x1080 both ask for 1280x720, so learning that size keeps the
  // stream; 640x480 asks for its own size and opens a new one.
  if (stream_.Path() == camera_->Path() && stream_.Size() == wanted) return;
  // The service's preview shows the active camera's pictures.
  camera_->MakeActive();
  stream_.Open(camera_->Path(), wanted);
}

void CameraPage::SetShown(bool shown) {
  // A repeated call must not clear a picture or touch the stream.
  if (shown_ == shown) return;
  shown_ = shown;
  if (!shown)
    preview_->Clear(tr("No picture yet: the phone's picture shows here while it streams."));
  // Called for both directions, with `shown_` already set: it opens the stream for a shown page
  // and closes it for a hidden one.
  UpdatePreview();
}

}  // namespace zelvo::app

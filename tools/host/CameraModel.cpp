/*
 * Turns the engines' reports into one view per camera and a list of the properties that changed. A
 * report updates the raw state of one Engine, then Refresh recomputes each camera through Compute,
 * compares the result with shown_ and stores it. Phone items take a longer way: they gather in
 * `building` and reach the views only once Commit moves them to `list`, on a status, a new item at
 * position 0 or a Tick after the quiet time. The constructor fills shown_ without reporting
 * changes.
 */
#include "CameraModel.h"

#include <algorithm>
#include <utility>

#include "zelvo/engine.h"

namespace zelvo::host {
namespace {

constexpr std::string_view kUsbSuffix = " [USB]";
constexpr std::string_view kWifiSuffix = " [WiFi]";

// The name without the engine's transport suffix, and the transport it names.
std::pair<std::string, std::string> SplitName(const std::string& name) {
  // The name must be longer than the suffix, so "Phone A [USB]" gives "Phone A" and "usb", while a
  // bare " [USB]" stays whole with no transport.
  for (auto [suffix, transport] : {std::pair{kUsbSuffix, "usb"}, std::pair{kWifiSuffix, "wifi"}}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      return {name.substr(0, name.size() - suffix.size()), transport};
    }
  }
  return {name, ""};
}

}  // namespace

// Built once on the first call, so the reference stays valid. Each row sits at the position of its
// index: table[4] is 1280x720.
const std::vector<FormatRow>& FormatTable() {
  // engine.h's fixed table (ESetVideoFormat); the engine asks the phone for
  // 30 frames a second in each.
  static const std::vector<FormatRow> table = {
      {0, 0, 0, 0},        {1, 640, 360, 30},   {2, 640, 480, 30},
      {3, 960, 540, 30},   {4, 1280, 720, 30},  {5, 1280, 960, 30},
      {6, 1920, 1080, 30}, {7, 2560, 1440, 30}, {8, 3840, 2160, 30},
  };
  return table;
}

CameraModel::CameraModel(int32_t cameras, TransportLookup lookup)
    : cameras_(std::clamp(cameras, 0, kCameras)), lookup_(std::move(lookup)) {
  for (int32_t i = 0; i < cameras_; ++i) shown_[static_cast<size_t>(i)] = Compute(i);
}

std::string CameraModel::Name(int32_t camera) {
  return camera == 0 ? "Zelvo Webcam" : "Zelvo Webcam #" + std::to_string(camera + 1);
}

std::vector<CameraModel::Change> CameraModel::Status(int32_t engine, int32_t code,
                                                     Clock::time_point) {
  if (!Valid(engine)) return {};
  Engine& e = engines_[static_cast<size_t>(engine)];
  // A status ends the list being received.
  if (e.lastItem) Commit(e);
  // The commit above counts even when its list is dropped here: the transports it learned stay in
  // transports_.
  if (code != ZELVO_STATUS_STREAMING) {
    // No live phone: the engine publishes no list, and its last one and
    // the phone's picture size are history.
    e.list.clear();
    e.width = e.height = 0;
  }
  e.status = code;
  return Refresh();
}

std::vector<CameraModel::Change> CameraModel::Control(int32_t engine, int32_t control,
                                                      int32_t value) {
  if (!Valid(engine)) return {};
  engines_[static_cast<size_t>(engine)].controls[control] = value;
  return Refresh();
}

std::vector<CameraModel::Change> CameraModel::VideoSize(int32_t engine, int32_t width,
                                                        int32_t height) {
  if (!Valid(engine)) return {};
  Engine& e = engines_[static_cast<size_t>(engine)];
  // Clamped before the cast, or -1 would become 4294967295; Compute reads width 0 as no picture
  // yet.
  e.width = static_cast<uint32_t>(std::max(width, 0));
  e.height = static_cast<uint32_t>(std::max(height, 0));
  return Refresh();
}

std::vector<CameraModel::Change> CameraModel::PhoneItem(int32_t engine, int32_t position,
                                                        const std::string& key,
                                                        const std::string& name, bool connected,
                                                        Clock::time_point now) {
  if (!Valid(engine) || position < 0) return {};
  Engine& e = engines_[static_cast<size_t>(engine)];
  std::vector<Change> changes;
  // The changes returned here belong to the previous list; the new item shows only after its own
  // commit.
  if (position == 0 && e.lastItem) {
    Commit(e);  // the list before it is complete
    changes = Refresh();
  }
  // Items arrive in order; one out of order (a lost item) restarts nothing
  // but is placed where it says.
  const auto at = static_cast<size_t>(position);
  // Position 64 is the last one accepted, which bounds `building` at 65 entries. A dropped item
  // doesn't renew lastItem either.
  if (at > 64) return changes;
  // A gap is filled with default items: position 3 right after 0 leaves 1 and 2 with empty keys,
  // which Compute skips.
  if (e.building.size() <= at) e.building.resize(at + 1);
  e.building[at] = Item{key, name, connected};
  e.lastItem = now;
  return changes;
}

std::vector<CameraModel::Change> CameraModel::Format(int32_t engine, int32_t index) {
  if (!Valid(engine)) return {};
  engines_[static_cast<size_t>(engine)].format = index;
  return Refresh();
}

std::vector<CameraModel::Change> CameraModel::Tick(Clock::time_point now) {
  bool committed = false;
  for (int32_t i = 0; i < cameras_; ++i) {
    Engine& e = engines_[static_cast<size_t>(i)];
    // Each item restarts the wait: with items at 0 and 40 ms the list is complete at 90 ms.
    // Several lists may be committed before the single Refresh below.
    if (e.lastItem && now - *e.lastItem >= kListQuiet) {
      Commit(e);
      committed = true;
    }
  }
  return committed ? Refresh() : std::vector<Change>{};
}

std::optional<CameraModel::Clock::time_point> CameraModel::NextTick() const {
  std::optional<Clock::time_point> next;
  for (int32_t i = 0; i < cameras_; ++i) {
    const Engine& e = engines_[static_cast<size_t>(i)];
    // The earliest deadline of all open lists; a Tick at exactly this time commits, as its
    // comparison includes equality.
    if (e.lastItem && (!next || *e.lastItem + kListQuiet < *next)) next = *e.lastItem + kListQuiet;
  }
  return next;
}

bool CameraModel::KnowsPhone(int32_t camera, const std::string& key) const {
  if (!Valid(camera)) return false;
  // Reads the shown view, so a phone in a list still being received is not known yet.
  const auto& phones = View(camera).phones;
  return std::any_of(phones.begin(), phones.end(),
                     [&](const PhoneRow& row) { return row.key == key; });
}

// Closes the open list but doesn't update the views: the caller must run Refresh afterwards.
// Resetting lastItem keeps Tick and NextTick from taking the list up again.
void CameraModel::Commit(Engine& e) {
  e.list = std::move(e.building);
  e.building.clear();
  e.lastItem.reset();
  for (const Item& item : e.list) {
    auto [plain, transport] = SplitName(item.name);
    if (item.connected && !transport.empty()) {
      transports_[item.key] = transport;
    } else if (lookup_) {
      // A phone not linked here, or one whose name carries no transport:
      // how it was found.
      if (std::string found = lookup_(item.key); !found.empty()) transports_[item.key] = found;
    }
  }
}

CameraView CameraModel::Compute(int32_t camera) const {
  const Engine& own = engines_[static_cast<size_t>(camera)];
  CameraView v;
  v.status = own.status.value_or(-1);
  v.videoWidth = own.width;
  v.videoHeight = own.height;
  v.formatIndex = own.format;
  v.controls = own.controls;
  // Every engine with a live phone lists the phones all engines can use;
  // the lists differ only in which one is connected. Their union, in the
  // order of the lowest engine first.
  for (const Engine& e : engines_) {
    // If engine 0 lists A and B, and engine 1 lists B (connected) and C, both cameras show A, B,
    // C, but only camera 1 has B in use.
    for (const Item& item : e.list) {
      if (item.key.empty()) continue;
      auto known = std::find_if(v.phones.begin(), v.phones.end(),
                                [&](const PhoneRow& row) { return row.key == item.key; });
      auto [plain, transport] = SplitName(item.name);
      if (known == v.phones.end()) {
        auto seen = transports_.find(item.key);
        v.phones.push_back(
            PhoneRow{item.key, plain, seen != transports_.end() ? seen->second : "", false});
        // push_back may move the rows, so the iterator is taken afresh before it is used below.
        known = v.phones.end() - 1;
      }
      if (item.connected && &e == &own) {
        known->inUse = true;
        known->name = plain;  // the live phone's own name is the one to show
      }
    }
  }
  std::string phoneName;
  for (const PhoneRow& row : v.phones) {
    if (row.inUse) {
      v.phoneKey = row.key;
      phoneName = row.name;
    }
  }
  switch (v.status) {
    case -1:
      v.statusText = "starting";
      break;
    case ZELVO_STATUS_IDLE:
      v.statusText = "looking for a phone";
      break;
    case ZELVO_STATUS_STREAMING:
      // The text grows as reports arrive: "connected" without a list, "connected to Phone A" once
      // the list names the linked phone, "streaming from Phone A" once the width is not 0.
      if (phoneName.empty()) {
        v.statusText = "connected";
      } else if (v.videoWidth == 0) {
        v.statusText = "connected to " + phoneName;
      } else {
        v.statusText = "streaming from " + phoneName;
      }
      break;
    case ZELVO_STATUS_OPEN_FAILED:
      v.statusText =
          "open failed: the device service did not answer (is zelvo-devices serve, the "
          "zelvo-devices user service, running?)";
      break;
    default:
      v.statusText = "status " + std::to_string(v.status);
  }
  return v;
}

std::vector<CameraModel::Change> CameraModel::Refresh() {
  std::vector<Change> changes;
  for (int32_t i = 0; i < cameras_; ++i) {
    CameraView next = Compute(i);
    CameraView& shown = shown_[static_cast<size_t>(i)];
    auto note = [&](bool differs, const char* property) {
      if (differs) changes.emplace_back(i, property);
    };
    note(next.status != shown.status, "Status");
    note(next.statusText != shown.statusText, "StatusText");
    note(next.phones != shown.phones, "Phones");
    note(next.phoneKey != shown.phoneKey, "PhoneKey");
    note(next.videoWidth != shown.videoWidth, "VideoWidth");
    note(next.videoHeight != shown.videoHeight, "VideoHeight");
    note(next.formatIndex != shown.formatIndex, "FormatIndex");
    note(next.controls != shown.controls, "Controls");
    // Stored only after all comparisons, so a second Refresh without new state returns nothing.
    shown = std::move(next);
  }
  return changes;
}

}  // namespace zelvo::host

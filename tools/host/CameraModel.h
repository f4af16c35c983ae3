// What the webcam service shows of each camera on the bus, built from the
// engines' reports and the service's own calls. Each report may change
// several properties (a new phone list changes Phones on every camera, the
// end of a link changes Status, StatusText, PhoneKey and the video size):
// the model recomputes every property after each change and tells which
// ones differ from what was shown before. Pure logic, main thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::host {

// One row of a camera's Phones property.
struct PhoneRow {
  std::string key;
  std::string name;       // without the " [WiFi]" / " [USB]" the engine adds
  std::string transport;  // "wifi", "usb", or "" while unknown
  bool inUse = false;     // this camera's own live phone
  bool operator==(const PhoneRow&) const = default;
};

// One row of the Formats property: the engine's fixed format table.
struct FormatRow {
  int32_t index;
  uint32_t width, height;
  double fps;
};
// Index 0 (automatic: what the camera's readers want) and 1..8.
const std::vector<FormatRow>& FormatTable();

// Every Camera property that changes.
struct CameraView {
  int32_t status = -1;  // -1 before the engine's first status
  std::string statusText;
  std::vector<PhoneRow> phones;
  std::string phoneKey;
  uint32_t videoWidth = 0, videoHeight = 0;
  int32_t formatIndex = 0;
  std::map<int32_t, int32_t> controls;
  bool operator==(const CameraView&) const = default;
};

class CameraModel {
 public:
  static constexpr int kCameras = 4;
  using Clock = std::chrono::steady_clock;
  // A phone list is taken as complete this long after its last item (the
  // engine sends a list item by item, with no end marker).
  static constexpr Clock::duration kListQuiet = std::chrono::milliseconds(50);

  using Change = std::pair<int32_t, std::string>;  // camera, property name

  // How discovery found a phone, by key: "wifi", "usb", or "" when unknown.
  using TransportLookup = std::function<std::string(const std::string& key)>;

  // `lookup` (may be empty) is asked for each phone of a list as the list
  // is complete; the engine names only its own phone's transport.
  explicit CameraModel(int32_t cameras, TransportLookup lookup = {});

  int32_t Cameras() const { return cameras_; }

  // Engine reports. Each returns the properties that now differ from what
  // was shown before. Reports of engines outside 0..Cameras()-1 change nothing.
  std::vector<Change> Status(int32_t engine, int32_t code, Clock::time_point now);
  std::vector<Change> Control(int32_t engine, int32_t control, int32_t value);
  std::vector<Change> VideoSize(int32_t engine, int32_t width, int32_t height);
  std::vector<Change> PhoneItem(int32_t engine, int32_t position, const std::string& key,
                                const std::string& name, bool connected, Clock::time_point now);
  // The service's own call.
  std::vector<Change> Format(int32_t engine, int32_t index);
  // Phone lists whose last item is kListQuiet old are taken as complete.
  std::vector<Change> Tick(Clock::time_point now);
  // When Tick has something to do; empty when no list is being received.
  std::optional<Clock::time_point> NextTick() const;

  const CameraView& View(int32_t camera) const { return shown_.at(static_cast<size_t>(camera)); }
  // The camera's friendly name: "Zelvo Webcam", "Zelvo Webcam #2", ...
  static std::string Name(int32_t camera);
  // True when `key` is a phone the camera's Phones shows.
  bool KnowsPhone(int32_t camera, const std::string& key) const;

 private:
  struct Item {
    std::string key, name;
    bool connected = false;
  };
  struct Engine {
    std::optional<int32_t> status;
    uint32_t width = 0, height = 0;
    int32_t format = 0;
    std::map<int32_t, int32_t> controls;
    std::vector<Item> list;                     // the last complete list
    std::vector<Item> building;                 // the list being received
    std::optional<Clock::time_point> lastItem;  // set while `building` is open
  };
  bool Valid(int32_t engine) const { return engine >= 0 && engine < cameras_; }
  void Commit(Engine& e);
  CameraView Compute(int32_t camera) const;
  std::vector<Change> Refresh();

  const int32_t cameras_;
  std::array<Engine, kCameras> engines_;
  TransportLookup lookup_;
  // key -> transport: the linked phone's as its name says, the others' as
  // the lookup said when their list was complete.
  std::map<std::string, std::string> transports_;
  std::array<CameraView, kCameras> shown_;
};

}  // namespace zelvo::host

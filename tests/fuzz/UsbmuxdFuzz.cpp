// What usbmuxd tells the watcher: device added and removed events, and each
// probe's outcome (libusbmuxd's result, the bytes received, the reply). A
// model of the devices follows along; whenever the input asks, the watcher
// announces its identified devices, which must be exactly the present
// devices whose last whole probe reply named a kind, each once, with the id
// of that reply.
//   ./fuzz-usbmuxd -max_total_time=600 corpus tests/fuzz/usbmuxd-corpus
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "FuzzSupport.h"
#include "discovery/UsbmuxWatcher.h"
#include "link/PhoneSinks.h"
#include "link/WireFormat.h"

using namespace zelvo::link;
using zelvo::discovery::UsbmuxWatcher;

namespace {

struct Reports : UsbmuxPhoneSink {
  struct Found {
    PhoneId id;
    uint32_t handle;
    bool overUsb;
  };
  std::vector<Found> found;
  void DeviceFound(const PhoneId& id, uint32_t handle, bool overUsb,
                   const std::string& name) override {
    FUZZ_CHECK(name.empty());
    found.push_back({id, handle, overUsb});
  }
  void DeviceRemoved(uint32_t) override {}
};

// The model's view of one device.
struct Device {
  int connType;
  std::array<uint8_t, kAnnouncementLength> announcement{};
};

}  // namespace

// Input, a sequence of steps, each an operation byte and a handle byte
// (handles 0-7), then for
//   0 event:    event (1 added, 2 removed, others ignored), connection type
//               (1 USB, 2 network), product id (4 bytes)
//   1 probe:    libusbmuxd's result (signed byte), bytes received (2, LE),
//               then the reply's bytes (up to 280; the rest zero)
//   2 announce: nothing
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  auto take = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  UsbmuxWatcher watcher;  // never started: driven by the input alone
  std::map<uint32_t, Device> model;
  Reports reports;
  while (at < size) {
    uint8_t op = take() % 3;
    // Few handles, so that events and probes meet the same devices.
    uint32_t handle = take() % 8;
    switch (op) {
      case 0: {
        usbmuxd_event_t event{};
        event.event = take();
        event.device.handle = handle;
        // The values the type can hold: 1 USB, 2 network, 0 and 3 neither.
        event.device.conn_type = static_cast<enum usbmux_connection_type>(take() % 4);
        for (int i = 0; i < 4; ++i)
          event.device.product_id |= static_cast<uint32_t>(take()) << (8 * i);
        watcher.HandleEvent(event);
        if (event.event == UE_DEVICE_ADD) {
          model.try_emplace(handle, Device{event.device.conn_type});
        } else if (event.event == UE_DEVICE_REMOVE) {
          model.erase(handle);
        }
        break;
      }
      case 1: {
        int result = static_cast<int8_t>(take());
        uint32_t received = take();
        received |= static_cast<uint32_t>(take()) << 8;
        std::array<uint8_t, kAnnouncementLength> reply{};
        size_t n = std::min(reply.size(), size - at);
        std::memcpy(reply.data(), data + at, n);
        at += n;
        std::optional<PhoneId> id = watcher.ProbeDone(handle, result, received, reply);
        auto d = model.find(handle);
        FUZZ_CHECK(id.has_value() == (d != model.end()));
        if (!id) break;
        if (result == 0 && received >= kAnnouncementLength) d->second.announcement = reply;
        FUZZ_CHECK(*id == PhoneId::FromBytes(d->second.announcement.data() + 4));
        break;
      }
      default: {
        reports.found.clear();
        watcher.SetSinkAndAnnounce(&reports);
        size_t expected = 0;
        for (const auto& [handleOf, d] : model) {
          const uint32_t h = handleOf;
          PhoneId id = PhoneId::FromBytes(d.announcement.data() + 4);
          if (GetU16(d.announcement.data() + 20) == 0 || id.IsZero()) continue;
          ++expected;
          auto r = std::find_if(reports.found.begin(), reports.found.end(),
                                [&](const Reports::Found& f) { return f.handle == h; });
          FUZZ_CHECK(r != reports.found.end() && r->id == id &&
                     r->overUsb == (d.connType == CONNECTION_TYPE_USB));
        }
        FUZZ_CHECK(reports.found.size() == expected);
        watcher.SetSinkAndAnnounce(nullptr);
        break;
      }
    }
  }
  return 0;
}

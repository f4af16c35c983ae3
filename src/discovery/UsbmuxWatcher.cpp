/*
 * Turns libusbmuxd's device events into found and removed reports for a sink. The event thread
 * merely edits the record list and queues removed handles; the watcher thread does the slow work
 * of connecting, reading and calling the sink. The watcher lock covers short steps on those two
 * lists and is released before a device is asked or the sink is called, so a slow phone or sink
 * does not hold up events.
 */
#include "discovery/UsbmuxWatcher.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/Clock.h"

namespace zelvo::discovery {
namespace {

constexpr double kProbeInterval = 2.0;
constexpr unsigned int kProbeReceiveMs = 200;
constexpr int kPauseMs = 100;

// The event subscription, cancelled with its owner. Cancelling joins
// libusbmuxd's event thread, which first reports every device it knew as
// removed.
struct Unsubscribe {
  void operator()(usbmuxd_subscription_context* context) const {
    usbmuxd_events_unsubscribe(context);
  }
};
using Subscription = std::unique_ptr<usbmuxd_subscription_context, Unsubscribe>;

}  // namespace

UsbmuxWatcher::~UsbmuxWatcher() {
  Stop();
}

// A second call while the thread is joinable replaces the sink and does nothing more.
void UsbmuxWatcher::Start(link::UsbmuxPhoneSink* sink) {
  {
    std::lock_guard<std::mutex> guard(sinkLock_);
    sink_ = sink;
  }
  if (thread_.joinable()) return;
  const char* address = std::getenv("USBMUXD_SOCKET_ADDRESS");
  // Has to precede the thread, which subscribes as its first step.
  if (address != nullptr && *address != '\0') libusbmuxd_set_use_inotify(0);
  // Set before the thread exists; otherwise its loop could read false and end at once.
  running_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread(&UsbmuxWatcher::ThreadMain, this);
  } catch (const std::system_error&) {
    // No thread to be had: no iPhones on USB for this process.
    running_.store(false, std::memory_order_release);
  }
}

// The sink must not call back into this method or Start: sinkLock_ is held during its calls and is
// not recursive.
void UsbmuxWatcher::SetSinkAndAnnounce(link::UsbmuxPhoneSink* sink) {
  std::lock_guard<std::mutex> guard(sinkLock_);
  sink_ = sink;
  if (sink_ == nullptr) return;
  std::vector<std::pair<link::PhoneId, usbmuxd_device_info_t>> identified;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const Record& r : records_) {
      link::PhoneId id = link::PhoneId::FromBytes(r.announcement.data() + 4);
      if (r.Identified() && !id.IsZero()) identified.emplace_back(id, r.device);
    }
  }
  for (const auto& [id, device] : identified) {
    sink_->DeviceFound(id, device.handle, device.conn_type == CONNECTION_TYPE_USB, "");
  }
}

void UsbmuxWatcher::Stop() {
  running_.store(false, std::memory_order_release);
  // A thread cannot join itself, hence the id check. After a join the thread is no longer
  // joinable, so stopping twice does no harm.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void UsbmuxWatcher::OnEvent(const usbmuxd_event_t* event, void* watcher) {
  auto* self = static_cast<UsbmuxWatcher*>(watcher);
  if (event == nullptr || self == nullptr) return;
  self->HandleEvent(*event);
}

void UsbmuxWatcher::HandleEvent(const usbmuxd_event_t& event) {
  uint32_t handle = event.device.handle;
  std::lock_guard<std::mutex> lock(lock_);
  auto same = [&](const Record& r) { return r.device.handle == handle; };
  try {
    if (event.event == UE_DEVICE_ADD) {
      if (std::none_of(records_.begin(), records_.end(), same)) {
        Record r;
        r.device = event.device;
        records_.push_back(r);
      }
    } else if (event.event == UE_DEVICE_REMOVE) {
      std::erase_if(records_, same);
      // Queued even when no record matched, so the sink can be told of a handle it never got.
      removed_.push_back(handle);
    }
  } catch (const std::bad_alloc&) {
    // Nothing may be thrown into libusbmuxd: the event is dropped.
  }
}

void UsbmuxWatcher::ThreadMain() {
  usbmuxd_subscription_context_t context = nullptr;
  if (usbmuxd_events_subscribe(&context, &UsbmuxWatcher::OnEvent, this) != 0) return;
  // Declared outside the try block, so it outlives the loop on either way out.
  Subscription subscription(context);
  try {
    while (running_.load(std::memory_order_acquire)) {
      // Probing and removal share this thread: a device unplugged just after its probe is reported
      // found first and removed afterwards.
      ProbePass();
      RemovalPass();
      platform::SleepMs(kPauseMs);
    }
  } catch (const std::exception&) {
    // Out of memory: the watcher ends; the subscription is cancelled all the same.
  }
}

void UsbmuxWatcher::ProbePass() {
  std::vector<usbmuxd_device_info_t> due;
  {
    std::lock_guard<std::mutex> lock(lock_);
    double now = platform::MonotonicSeconds();
    for (const Record& r : records_) {
      // The interval runs from the end of the last probe: one that ended at 10.0 s is not repeated
      // at 11.9 s but is at 12.0 s.
      if (!r.Identified() && (r.lastProbe == 0.0 || now - r.lastProbe >= kProbeInterval)) {
        due.push_back(r.device);
      }
    }
  }
  for (const usbmuxd_device_info_t& device : due) {
    if (!running_.load(std::memory_order_acquire)) return;
    // The phone's first 280 bytes on its link port are its announcement. The
    // watcher lock is not held while the device is asked.
    std::array<uint8_t, link::kAnnouncementLength> got{};
    // Stays -1 when the connect fails, so ProbeDone counts that as unanswered and still starts the
    // interval.
    int result = -1;
    uint32_t received = 0;
    int connection = usbmuxd_connect(device.handle, link::kPhonePort);
    if (connection >= 0) {
      result = usbmuxd_recv_timeout(connection, reinterpret_cast<char*>(got.data()), got.size(),
                                    &received, kProbeReceiveMs);
      usbmuxd_disconnect(connection);
    }
    // Removed meanwhile: its removal is reported instead.
    std::optional<link::PhoneId> id = ProbeDone(device.handle, result, received, got);
    if (id && !id->IsZero()) Report(*id, device);
  }
}

std::optional<link::PhoneId> UsbmuxWatcher::ProbeDone(
    uint32_t handle, int result, uint32_t received,
    const std::array<uint8_t, link::kAnnouncementLength>& reply) {
  // A partial reply, say 279 of 280 bytes, is discarded; the next probe reads from the start on a
  // new connection.
  bool answered = result == 0 && received >= reply.size();
  std::lock_guard<std::mutex> lock(lock_);
  auto r = std::find_if(records_.begin(), records_.end(),
                        [&](const Record& x) { return x.device.handle == handle; });
  if (r == records_.end()) return std::nullopt;
  if (answered) r->announcement = reply;
  r->lastProbe = platform::MonotonicSeconds();
  return link::PhoneId::FromBytes(r->announcement.data() + 4);
}

void UsbmuxWatcher::RemovalPass() {
  std::vector<uint32_t> handles;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Taken in a scope of its own, because sinkLock_ may not be acquired while lock_ is held.
    // Without a sink the handles taken are dropped.
    handles.swap(removed_);
  }
  std::lock_guard<std::mutex> guard(sinkLock_);
  if (sink_ == nullptr) return;
  for (uint32_t handle : handles) sink_->DeviceRemoved(handle);
}

// If the sink is replaced between ProbeDone and this call, the new sink hears of the device twice.
void UsbmuxWatcher::Report(const link::PhoneId& id, const usbmuxd_device_info_t& device) {
  std::lock_guard<std::mutex> guard(sinkLock_);
  if (sink_ != nullptr) {
    sink_->DeviceFound(id, device.handle, device.conn_type == CONNECTION_TYPE_USB, "");
  }
}

}  // namespace zelvo::discovery

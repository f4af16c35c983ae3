#include "discovery/AdbBridge.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <system_error>

#include "link/TcpTransport.h"
#include "platform/Clock.h"
#include "platform/ProcessRunner.h"
#include "platform/SocketAddress.h"
#include "platform/UsbMonitor.h"
#include "trail/ErrorTrail.h"

namespace zelvo::discovery {
namespace {

constexpr const char* kProgram = "adb";
constexpr int kCommandWaitMs = 5000;
constexpr int kStepMs = 100;
constexpr int kProbeSteps = 20;    // 2 s for the phone's announcement
constexpr int kQuietSteps = 300;   // 30 s between listings without USB events
constexpr int kArrivalSteps = 20;  // 2 s for an arrived device to reach adb
constexpr size_t kNameOffset = 24;
constexpr size_t kNameField = 256;

// Written by whoever learns of a USB change, read and cleared by the bridge
// thread: one per process, as there is one bridge.
std::atomic<int32_t> gDeviceChange{0};

AdbBridge::UsbChange DeviceChange() {
  return static_cast<AdbBridge::UsbChange>(gDeviceChange.load(std::memory_order_acquire));
}

bool IsSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::optional<std::string> ListedSerial(const std::string& line) {
  static constexpr std::string_view kState = "device";
  std::string s = line;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
  if (s.size() <= kState.size() ||
      s.compare(s.size() - kState.size(), kState.size(), kState) != 0) {
    return std::nullopt;
  }
  s.resize(s.size() - kState.size());
  // The state is a word of its own: "xdevice" is no device.
  if (!IsSpace(s.back())) return std::nullopt;
  while (!s.empty() && IsSpace(s.back())) s.pop_back();
  if (s.empty()) return std::nullopt;
  return s;
}

std::vector<std::string> ListedSerials(const std::string& output) {
  std::vector<std::string> serials;
  size_t at = 0;
  for (;;) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) break;
    std::optional<std::string> serial = ListedSerial(output.substr(at, end + 1 - at));
    at = end + 1;
    if (serial) serials.push_back(std::move(*serial));
  }
  return serials;
}

AdbBridge::AdbBridge(link::AdbPhoneSink* sink) : sink_(sink) {}

AdbBridge::~AdbBridge() {
  Stop();
}

void AdbBridge::Start() {
  if (thread_.joinable() || !running_.load(std::memory_order_acquire)) return;
  try {
    thread_ = std::thread([this] {
      try {
        ThreadMain();
      } catch (const std::exception&) {
        // Out of memory: the bridge ends; Android phones on USB go unseen.
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: no Android phones on USB for this process.
  }
}

void AdbBridge::Stop() {
  running_.store(false, std::memory_order_release);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void AdbBridge::NoteUsbChange(UsbChange change) {
  gDeviceChange.store(static_cast<int32_t>(change), std::memory_order_release);
}

std::string AdbBridge::RunCommand(const std::vector<std::string>& args) {
  if (hungAtStop_) return "";
  std::vector<std::string> argv{kProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessRunner::Result r = platform::ProcessRunner::Run(
      argv, kCommandWaitMs, [this] { return running_.load(std::memory_order_acquire); });
  switch (r.outcome) {
    case platform::ProcessRunner::Outcome::kNoPipe:
      trail::Record(trail::site::kAdbNoPipe);
      return "err";
    case platform::ProcessRunner::Outcome::kNotStarted: {
      char error[16];
      std::snprintf(error, sizeof error, "%d", r.error);
      trail::Record(trail::site::kAdbNotStarted, error);
      return "err";
    }
    case platform::ProcessRunner::Outcome::kKilled:
      // Stopping, and adb did not answer in time: the next command (the
      // final kill-server above all) would only hang as long again.
      if (!running_.load(std::memory_order_acquire)) hungAtStop_ = true;
      break;
    case platform::ProcessRunner::Outcome::kFinished:
      break;
  }
  return r.output;
}

void AdbBridge::ThreadMain() {
  // The presence probe. Standard error already shares the output pipe, which
  // is all that the command line's "2>&1" asks for.
  std::string presence = RunCommand({});
  if (presence.find("adb: not found") != std::string::npos) return;
  std::unique_ptr<platform::UsbMonitor> monitor = platform::UsbMonitor::Open();
  while (running_.load(std::memory_order_acquire)) {
    Refresh();
    ProbeUnconfirmed();
    WithdrawUnanswered();
    WaitForChange(monitor.get());
  }
  monitor.reset();
  // Running is false now, so the output is not kept.
  RunCommand({"kill-server"});
}

void AdbBridge::WaitForChange(platform::UsbMonitor* monitor) {
  // One step: the events that came in, then a pause.
  auto step = [&] {
    if (monitor != nullptr) {
      platform::UsbMonitor::Change c = monitor->TakePending();
      if (c == platform::UsbMonitor::Change::kArrived) NoteUsbChange(UsbChange::kArrived);
      if (c == platform::UsbMonitor::Change::kRemoved) NoteUsbChange(UsbChange::kRemoved);
    }
    platform::SleepMs(kStepMs);
  };
  auto running = [this] { return running_.load(std::memory_order_acquire); };
  for (int i = 0; i < kQuietSteps && running() && DeviceChange() == UsbChange::kNone; ++i) {
    step();
  }
  for (int i = 0; i < kArrivalSteps && running() && DeviceChange() == UsbChange::kArrived; ++i) {
    step();
  }
  NoteUsbChange(UsbChange::kNone);
}

void AdbBridge::Refresh() {
  std::string output = RunCommand({"devices"});
  for (AdbDevice& d : devices_) d.unconfirmed = true;
  bool added = false;
  for (const std::string& serial : ListedSerials(output)) {
    if (!running_.load(std::memory_order_acquire)) break;
    auto known = std::find_if(devices_.begin(), devices_.end(),
                              [&](const AdbDevice& d) { return d.serial == serial; });
    if (known != devices_.end()) {
      known->unconfirmed = false;
    } else if (serial.find(":5555") == std::string::npos) {
      // Serials of the form address:5555 are devices attached over the network.
      AdbDevice d;
      d.serial = serial;
      devices_.push_back(std::move(d));
      added = true;
    }
  }
  if (!added) return;
  auto lowestFree = [&](uint16_t first, uint16_t AdbDevice::*port) {
    uint16_t p = first;
    while (std::any_of(devices_.begin(), devices_.end(),
                       [&](const AdbDevice& d) { return d.*port == p; })) {
      ++p;
    }
    return p;
  };
  // Every forward is issued again, with the same ports: adb keeps one forward
  // per local port, so this changes nothing for the devices already set up.
  for (AdbDevice& d : devices_) {
    if (d.probeForwardPort == 0) {
      d.probeForwardPort = lowestFree(kFirstProbeForwardPort, &AdbDevice::probeForwardPort);
    }
    RunCommand({"-s", d.serial, "forward", "tcp:" + std::to_string(d.probeForwardPort),
                "tcp:" + std::to_string(link::kAnnouncementPort)});
    if (d.linkForwardPort == 0) {
      d.linkForwardPort = lowestFree(kFirstLinkForwardPort, &AdbDevice::linkForwardPort);
    }
    RunCommand({"-s", d.serial, "forward", "tcp:" + std::to_string(d.linkForwardPort),
                "tcp:" + std::to_string(link::kPhonePort)});
  }
}

void AdbBridge::ProbeUnconfirmed() {
  for (AdbDevice& d : devices_) {
    if (!running_.load(std::memory_order_acquire)) return;
    if (!d.unconfirmed) continue;
    d.probing = true;
    {
      auto probe = std::make_unique<link::TcpTransport>(this);
      probe->receiveTimeout = 10.0;
      probeState_.store(kProbeWaiting, std::memory_order_release);
      platform::SocketAddress4 peer = platform::Loopback4(d.probeForwardPort);
      link::PhoneId none;
      if (probe->Connect(reinterpret_cast<const platform::SocketAddress*>(&peer), &none)) {
        for (int i = 0;
             i < kProbeSteps && probeState_.load(std::memory_order_acquire) == kProbeWaiting &&
             running_.load(std::memory_order_acquire);
             ++i) {
          platform::SleepMs(kStepMs);
        }
      }
      probe->Stop();  // its thread has ended: the announcement buffer is ours
    }
    if (probeState_.load(std::memory_order_acquire) != kProbeAnswered) continue;
    d.probing = false;
    d.announcement = probeAnnouncement_;
    if (running_.load(std::memory_order_acquire) && sink_ != nullptr) {
      const char* name = reinterpret_cast<const char*>(d.announcement.data() + kNameOffset);
      sink_->PhoneForwarded(link::PhoneId::FromBytes(d.announcement.data() + 4),
                            link::GetU16(d.announcement.data() + 20),
                            std::string(name, strnlen(name, kNameField)), d.linkForwardPort);
    }
  }
}

void AdbBridge::WithdrawUnanswered() {
  for (auto it = devices_.begin(); it != devices_.end();) {
    if (!it->probing) {
      ++it;
      continue;
    }
    if (running_.load(std::memory_order_acquire) && sink_ != nullptr) {
      // All zero when the phone never answered: no entry has that id.
      sink_->PhoneLost(link::PhoneId::FromBytes(it->announcement.data() + 4));
    }
    it = devices_.erase(it);
  }
}

void AdbBridge::Failed(link::Transport&) {
  // A close after the announcement does not undo it.
  int32_t waiting = kProbeWaiting;
  probeState_.compare_exchange_strong(waiting, kProbeClosed, std::memory_order_acq_rel);
}

void AdbBridge::Ended(link::Transport& transport) {
  Failed(transport);
}

void AdbBridge::Message(link::Transport&, const uint8_t* message, int32_t length) {
  if (length < 4 || link::HeaderType(message) != link::kPhoneAnnouncement) return;
  // A shorter announcement is ignored, so the probe runs out of time.
  if (length < link::kAnnouncementLength) return;
  if (probeState_.load(std::memory_order_acquire) != kProbeWaiting) return;
  std::memcpy(probeAnnouncement_.data(), message, probeAnnouncement_.size());
  probeState_.store(kProbeAnswered, std::memory_order_release);
}

}  // namespace zelvo::discovery

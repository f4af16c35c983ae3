// Finds Android phones on USB through the adb tool: lists the attached
// devices, forwards two local ports to each (to the phone's announcement port
// 4697 and its link port 4699), asks each new device who it is through the
// first forward, and reports the phone with the second forward's port. A
// phone that can no longer be reached is withdrawn. Owned by engine 0; its
// thread runs from Start to Stop.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/PhoneSinks.h"
#include "link/Transport.h"
#include "link/WireFormat.h"

namespace zelvo::platform {
class UsbMonitor;
}

namespace zelvo::discovery {

// Ports given to adb devices, in host byte order.
inline constexpr uint16_t kFirstProbeForwardPort = 4600;  // to the phone's 4697
inline constexpr uint16_t kFirstLinkForwardPort = 4699;   // to the phone's 4699

// One device as adb lists it. Only the bridge thread touches these.
struct AdbDevice {
  std::string serial;
  uint16_t probeForwardPort = 0;                                  // 0 until given
  uint16_t linkForwardPort = 0;                                   // 0 until given
  std::array<uint8_t, link::kAnnouncementLength> announcement{};  // zero until a probe answers
  bool unconfirmed = true;  // new, or not in the latest listing
  bool probing = false;     // a probe started and has not yet been answered
};

// The serial named by one line of "adb devices" (the line with its CR LF or
// LF), or nothing: a device line is the serial, white space and the state
// word "device" at the end of the line. The heading and devices in any other
// state (offline, unauthorized, ...) name none.
std::optional<std::string> ListedSerial(const std::string& line);

class AdbBridge : public link::LinkListener {
 public:
  // What a USB device notification tells.
  enum class UsbChange : int32_t { kNone = 0, kArrived = 1, kRemoved = 2 };

  // Engine 0's constructing thread. The bridge is running from here on, so
  // its operations may be used (on one thread) before Start.
  explicit AdbBridge(link::AdbPhoneSink* sink);
  // Stops the bridge.
  ~AdbBridge() override;
  AdbBridge(const AdbBridge&) = delete;
  AdbBridge& operator=(const AdbBridge&) = delete;

  // Engine 0's constructing thread: starts the bridge thread (once).
  void Start();
  // Engine 0's destroying thread: ends the bridge thread. Bounded by the
  // command under way (at most 5 s) and the final "adb kill-server" (the
  // same); once a command has run out of time after the stop, the commands
  // that would follow it are skipped, so a hung adb costs one wait, not two.
  void Stop();

  // Any thread: a USB device arrived or was removed. The udev monitor
  // reports here; a removal lists the devices again within about 100 ms, an
  // arrival about 2 s later (the device needs that long to show up in adb).
  static void NoteUsbChange(UsbChange change);

  // Bridge thread (or, before Start, the one thread that uses the bridge).
  // Runs adb with `args` (after the program name) and returns its output, or
  // "err" when it could not be run. Output is kept only while running. After
  // the stop, once one command has been killed at its time limit, no further
  // command is started: those give "" at once.
  std::string RunCommand(const std::vector<std::string>& args);
  // One device listing, with the forwards that a new device calls for.
  void Refresh();
  // The devices in the order in which they were first listed.
  const std::vector<AdbDevice>& Devices() const { return devices_; }

  // LinkListener of the probe transport: its connection thread.
  void FirstMessage(link::Transport&) override {}
  void Failed(link::Transport&) override;
  void Ended(link::Transport&) override;
  void Message(link::Transport&, const uint8_t* message, int32_t length) override;

 private:
  enum ProbeState : int32_t { kProbeClosed = 0, kProbeWaiting = 1, kProbeAnswered = 2 };

  void ThreadMain();
  // Bridge thread: each step of the cycle.
  void ProbeUnconfirmed();
  void WithdrawUnanswered();
  // Until a USB change or about 30 s have passed; `monitor` may be null.
  void WaitForChange(platform::UsbMonitor* monitor);

  link::AdbPhoneSink* const sink_;   // not owned; called on the bridge thread
  std::atomic<bool> running_{true};  // cleared by Stop (release), read everywhere (acquire)
  std::thread thread_;               // started by Start, joined by Stop
  std::vector<AdbDevice> devices_;   // bridge thread only
  // A command ran out of time while the bridge was stopping: adb is hung, and
  // the commands still to come are skipped. Bridge thread only.
  bool hungAtStop_ = false;
  std::atomic<int32_t> probeState_{kProbeClosed};  // probe transport thread and bridge thread
  // Written by the probe transport's thread before it publishes kProbeAnswered
  // (release); read by the bridge thread once that transport has stopped.
  std::array<uint8_t, link::kAnnouncementLength> probeAnnouncement_{};
};

}  // namespace zelvo::discovery

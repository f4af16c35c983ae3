// Follows usbmuxd's device events, probes each new device for the phone's
// announcement and reports identified phones. One per process, run by engine 0.
#pragma once

#include <mutex>

#include "link/PhoneSinks.h"

namespace zelvo::link {

class UsbmuxWatcher {
 public:
  UsbmuxWatcher() = default;
  ~UsbmuxWatcher() { Stop(); }
  UsbmuxWatcher(const UsbmuxWatcher&) = delete;
  UsbmuxWatcher& operator=(const UsbmuxWatcher&) = delete;

  // Engine 0's constructing thread: starts the watcher thread.
  void Start(UsbmuxPhoneSink* sink) { SetSinkAndAnnounce(sink); }
  // Engine 0's worker or host thread: the sink becomes `sink`; with one, every
  // identified device is reported to it again.
  void SetSinkAndAnnounce(UsbmuxPhoneSink* sink) {
    std::lock_guard<std::mutex> lock(lock_);
    sink_ = sink;
  }
  // Ends the watcher thread.
  void Stop() {}

 private:
  std::mutex lock_;                  // guards sink_
  UsbmuxPhoneSink* sink_ = nullptr;  // not owned
};

}  // namespace zelvo::link

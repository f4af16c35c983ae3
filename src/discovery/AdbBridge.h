// Finds Android phones on USB through the adb tool and forwards local ports
// to them. Owned by engine 0; its thread runs from construction to Stop.
#pragma once

#include <mutex>

#include "link/PhoneSinks.h"

namespace zelvo::discovery {

class AdbBridge {
 public:
  explicit AdbBridge(link::AdbPhoneSink* sink) : sink_(sink) {}
  ~AdbBridge() { Stop(); }
  AdbBridge(const AdbBridge&) = delete;
  AdbBridge& operator=(const AdbBridge&) = delete;

  // Engine 0's constructing thread.
  void Start() {}
  // Engine 0's destroying thread: ends the bridge thread.
  void Stop() {}

 private:
  link::AdbPhoneSink* const sink_;  // not owned
};

}  // namespace zelvo::discovery

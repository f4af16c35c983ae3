// Finds phones on the local network: DNS-SD browsing for "_zelvowebcam._tcp"
// and the multicast announcement listeners, on one discovery thread. Owned
// by engine 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "link/PhoneSinks.h"

namespace zelvo::discovery {

class DnsSdBrowser {
 public:
  DnsSdBrowser() = default;
  ~DnsSdBrowser();
  DnsSdBrowser(const DnsSdBrowser&) = delete;
  DnsSdBrowser& operator=(const DnsSdBrowser&) = delete;

  // Engine 0's host thread or worker: stops the discovery thread, then, with
  // a sink, starts it anew reporting to that sink. With none it only stops.
  void Restart(link::NetworkPhoneSink* sink);

  // How many more times the system DNS-SD browse may be started again; set
  // to 10 by ERefresh on the host thread, spent by the discovery thread.
  std::atomic<int32_t> restartBudget{0};

 private:
  std::mutex lock_;                         // serialises Restart
  link::NetworkPhoneSink* sink_ = nullptr;  // guarded by lock_
};

}  // namespace zelvo::discovery

#include "discovery/DnsSdBrowser.h"

namespace zelvo::discovery {

DnsSdBrowser::~DnsSdBrowser() {
  Restart(nullptr);
}

void DnsSdBrowser::Restart(link::NetworkPhoneSink* sink) {
  std::lock_guard<std::mutex> lock(lock_);
  sink_ = sink;
}

}  // namespace zelvo::discovery

// Who wants to know when a device changes in ways its outputs show: an
// engine attached or detached, what a camera's readers want, the modes a
// camera offers. Watchers are told on the thread that made the change, with
// none of the device's own locks held but under the list's lock, so a
// watcher once removed is never called again; they must not block, and must
// not add or remove watchers from the call.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

namespace zelvo::devices {

class DeviceWatcher {
 public:
  virtual ~DeviceWatcher() = default;
  // `camera` tells a camera from a microphone; `index` is its number.
  virtual void DeviceChanged(bool camera, int index) = 0;
};

// The watchers of one device. Any thread.
class WatcherList {
 public:
  void Add(DeviceWatcher* watcher) {
    std::lock_guard lock(mutex_);
    if (std::find(watchers_.begin(), watchers_.end(), watcher) == watchers_.end()) {
      watchers_.push_back(watcher);
    }
  }
  // Once this returns the watcher is not being called and will not be.
  void Remove(DeviceWatcher* watcher) {
    std::lock_guard lock(mutex_);
    watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), watcher), watchers_.end());
  }
  void Notify(bool camera, int index) {
    std::lock_guard lock(mutex_);
    for (DeviceWatcher* watcher : watchers_) watcher->DeviceChanged(camera, index);
  }

 private:
  std::mutex mutex_;
  std::vector<DeviceWatcher*> watchers_;  // guarded by mutex_
};

}  // namespace zelvo::devices

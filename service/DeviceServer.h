// `zelvo-devices serve`: listens on one Unix socket per device and one
// control socket, publishes the capture device directory once all of them
// listen, and serves every connection on a thread of its own until SIGTERM
// or SIGINT, after which it removes the directory and the sockets.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DeviceCallServer.h"
#include "DeviceOutput.h"
#include "DeviceSet.h"
#include "EventLog.h"
#include "NotRunningScreen.h"
#include "ServiceOptions.h"
#include "ServicePaths.h"
#include "SocketIo.h"

namespace zelvo::devices {

class DeviceServer {
 public:
  explicit DeviceServer(const ServiceOptions& options);
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // Serves until SIGTERM or SIGINT. Returns the exit code: 0 after a clean
  // end, 1 when the service could not start (the reason on stderr). Call on
  // the main thread before any other thread exists: it blocks the two
  // signals, and every thread it starts inherits that.
  int Run();

 private:
  enum class Kind { kCamera, kMicrophone, kControl };
  struct Listener {
    Kind kind;
    int index;
    std::string path;
    UniqueFd fd;
  };
  // One client. The main thread owns the list of them; the connection's own
  // thread reads and writes fd and sets finished last.
  struct Connection {
    UniqueFd fd;
    std::thread thread;
    std::atomic<bool> finished{false};  // release by the thread, acquire by the reaper
    // Set by its thread: a connection waiting between calls may be closed
    // to make room for a new one.
    CallActivity activity;
    bool closing = false;  // main thread: shut down to make room
  };
  // At most this many connections are served at once: a new one past it
  // closes an idle one (one that has had no call answered first, then the
  // one waiting longest), or is closed itself when every one is in a call
  // or in use.
  static constexpr size_t kMaxConnections = 64;
  // A served connection idle for less than this is in use: never closed to
  // make room.
  static constexpr double kInUseSeconds = 1.0;

  // Makes and starts the outputs the options ask for. Main thread.
  bool StartOutput(std::string* error);
  bool Listen(std::string* error);
  bool Publish(std::string* error);
  void Accept(const Listener& listener);
  // The body of a connection's thread.
  void Serve(Connection* connection, Kind kind, int index);
  // Joins the threads that have finished. Main thread.
  void Reap();
  // Unpublishes, stops listening, ends every connection and joins it. Main thread.
  void Shutdown();

  const ServiceOptions options_;
  const ServicePaths paths_;
  DeviceSet devices_;
  std::vector<std::unique_ptr<DeviceOutput>> outputs_;  // empty for none; main thread
  NotRunningScreen notRunning_{devices_};               // what cameras show that no engine feeds
  EventLog events_;  // used by every connection thread; locks itself
  std::vector<Listener> listeners_;
  std::list<std::unique_ptr<Connection>> connections_;  // main thread only
  UniqueFd signals_;                                    // signalfd of SIGTERM and SIGINT
  UniqueFd finished_;  // eventfd: a connection thread ended and wants joining
  bool published_ = false;
};

}  // namespace zelvo::devices

#include "DeviceServer.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "ControlRequests.h"
#include "DeviceCallServer.h"
#include "outputs/pipewire/PipeWireOutput.h"
#include "outputs/v4l2loopback/V4l2LoopbackOutput.h"
#include "platform/Clock.h"
#include "platform/ServiceManager.h"

namespace zelvo::devices {
namespace {

const char* KindName(bool camera) {
  return camera ? "camera" : "microphone";
}

}  // namespace

DeviceServer::DeviceServer(const ServiceOptions& options) : options_(options) {
  for (int i = 0; i < kDeviceCount; ++i) {
    if (options_.cameras) devices_.cameras[i] = std::make_unique<CameraDevice>(i, options_.camera);
    if (options_.microphones) {
      devices_.microphones[i] = std::make_unique<MicrophoneDevice>(i, options_.microphone);
    }
  }
}

DeviceServer::~DeviceServer() {
  Shutdown();
}

int DeviceServer::Run() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that vanishes mid-answer is a closed connection
  signals_.reset(Fd(signalfd(-1, &set, SFD_CLOEXEC)));
  finished_.reset(Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));

  std::string error;
  if (paths_.runtime.empty()) {
    error = "refusing the runtime folder: " + paths_.refusal;
  } else if (!signals_ || !finished_) {
    error = std::string("cannot watch signals: ") + strerror(errno);
  } else if (!platform::MakeDirectories(paths_.DeviceFolder(), 0700)) {
    error = "cannot create " + paths_.DeviceFolder() + ": " + strerror(errno);
  } else if (ConnectUnix(paths_.ControlSocket())) {
    error = "a device service is already running in " + paths_.runtime;
  } else if (!options_.eventsPath.empty() && !events_.Open(options_.eventsPath)) {
    error = "cannot open " + options_.eventsPath + ": " + strerror(errno);
  }
  if (error.empty() && notRunning_.Start(&error) && StartOutput(&error) && Listen(&error)) {
    Publish(&error);
  }
  if (!error.empty()) {
    fprintf(stderr, "zelvo-devices: %s\n", error.c_str());
    Shutdown();
    return 1;
  }
  // The devices are published: a unit of Type=notify counts as started now,
  // so a host ordered after it finds its cameras.
  platform::NotifyServiceManager("READY=1");

  std::vector<pollfd> polled;
  for (const Listener& listener : listeners_)
    polled.push_back({listener.fd.get().value, POLLIN, 0});
  polled.push_back({finished_.get().value, POLLIN, 0});
  polled.push_back({signals_.get().value, POLLIN, 0});
  for (;;) {
    if (poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "zelvo-devices: poll: %s\n", strerror(errno));
      Shutdown();
      return 1;
    }
    if (polled.back().revents != 0) {  // SIGTERM or SIGINT
      platform::NotifyServiceManager("STOPPING=1");
      break;
    }
    if (polled[polled.size() - 2].revents != 0) Reap();
    for (size_t i = 0; i < listeners_.size(); ++i) {
      if (polled[i].revents != 0) Accept(listeners_[i]);
    }
  }
  Shutdown();
  return 0;
}

bool DeviceServer::StartOutput(std::string* error) {
  // By default both outputs run, each waiting for what it publishes to: the
  // PipeWire output connects when a daemon answers (started after the
  // service, installed later, restarted) and the v4l2loopback output writes
  // each device once one labelled with the camera's name appears. Each says
  // in one line what it waits for and in one line when it found it.
  std::vector<OutputKind> kinds = options_.outputs;
  if (options_.outputAuto) kinds = {OutputKind::kPipeWire, OutputKind::kV4l2Loopback};
  for (OutputKind kind : kinds) {
    std::unique_ptr<DeviceOutput> output;
    if (kind == OutputKind::kPipeWire) {
      output = std::make_unique<PipeWireOutput>(devices_, options_.nodeLinger);
    } else {
      output =
          std::make_unique<V4l2LoopbackOutput>(devices_, options_.v4l2Format, options_.v4l2Root);
    }
    std::string why;
    if (!output->Start(&why)) {
      output->Stop();
      // One output that cannot run leaves the others going; with none of
      // those asked for able to run, the service does not start.
      if (kinds.size() == 1) {
        *error = why;
        return false;
      }
      fprintf(stderr, "zelvo-devices: output %s cannot run: %s\n", output->Name(), why.c_str());
      continue;
    }
    devices_.outputs.push_back(output.get());
    outputs_.push_back(std::move(output));
  }
  if (!kinds.empty() && outputs_.empty()) {
    *error = "none of the outputs asked for can run";
    return false;
  }
  return true;
}

bool DeviceServer::Listen(std::string* error) {
  auto add = [&](Kind kind, int index, const std::string& path) {
    UniqueFd fd = ListenUnix(path, error);
    if (!fd) return false;
    listeners_.push_back({kind, index, path, std::move(fd)});
    return true;
  };
  for (int i = 0; i < kDeviceCount; ++i) {
    if (devices_.cameras[i] && !add(Kind::kCamera, i, paths_.DeviceSocket("camera", i))) {
      return false;
    }
    if (devices_.microphones[i] &&
        !add(Kind::kMicrophone, i, paths_.DeviceSocket("microphone", i))) {
      return false;
    }
  }
  return add(Kind::kControl, 0, paths_.ControlSocket());
}

bool DeviceServer::Publish(std::string* error) {
  std::string text;
  for (bool camera : {true, false}) {
    for (int i = 0; i < kDeviceCount; ++i) {
      if (!(camera ? devices_.cameras[i] != nullptr : devices_.microphones[i] != nullptr)) continue;
      std::string name = camera ? CameraName(i) : MicrophoneName(i);
      if (options_.unopenableFirst) {
        std::string nowhere = paths_.UnopenableSocket(KindName(camera), i);
        unlink(nowhere.c_str());
        text += name + "\t" + nowhere + "\n";
      }
      text += name + "\t" + paths_.DeviceSocket(KindName(camera), i) + "\n";
    }
  }
  // Written aside and renamed, so a reader sees all of it or none.
  std::string temporary = paths_.DirectoryFile() + ".tmp-" + std::to_string(getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      *error = "cannot write " + temporary;
      unlink(temporary.c_str());
      return false;
    }
  }
  if (rename(temporary.c_str(), paths_.DirectoryFile().c_str()) != 0) {
    *error = "cannot publish " + paths_.DirectoryFile() + ": " + strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  published_ = true;
  return true;
}

void DeviceServer::Accept(const Listener& listener) {
  int fd = accept4(listener.fd.get().value, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;  // the client gave up already, or a signal came
  size_t open = 0;
  Connection* oldestIdle = nullptr;
  bool oldestServed = true;
  double oldestSince = 0.0;
  double now = platform::MonotonicSeconds();
  for (auto& c : connections_) {
    if (c->finished.load(std::memory_order_acquire) || c->closing) continue;
    ++open;
    double since = c->activity.idleSince.load(std::memory_order_acquire);
    if (since <= 0.0) continue;
    // A connection that has never had a call answered goes before one that
    // has; then the longest waiting. One that was served within the last
    // moment (the engine's, between its frames) is in use, not idle.
    bool served = c->activity.answered.load(std::memory_order_acquire) > 0;
    if (served && now - since < kInUseSeconds) continue;
    if (oldestIdle == nullptr || (!served && oldestServed) ||
        (served == oldestServed && since < oldestSince)) {
      oldestIdle = c.get();
      oldestServed = served;
      oldestSince = since;
    }
  }
  if (open >= kMaxConnections) {
    if (oldestIdle == nullptr) {
      close(fd);  // every connection is in the middle of a call: this one is refused
      return;
    }
    // Its thread sees the connection end and finishes; the reaper joins it.
    oldestIdle->closing = true;
    shutdown(oldestIdle->fd.get().value, SHUT_RDWR);
  }
  auto connection = std::make_unique<Connection>();
  connection->fd.reset(Fd(fd));
  connection->activity.idleSince.store(platform::MonotonicSeconds(), std::memory_order_release);
  Connection* raw = connection.get();
  connections_.push_back(std::move(connection));
  Kind kind = listener.kind;
  int index = listener.index;
  try {
    raw->thread = std::thread([this, raw, kind, index] { Serve(raw, kind, index); });
  } catch (const std::system_error&) {
    connections_.pop_back();  // no thread to be had: the client sees its connection close
  }
}

void DeviceServer::Serve(Connection* connection, Kind kind, int index) {
  int fd = connection->fd.get().value;
  bool camera = kind == Kind::kCamera;
  try {
    if (kind == Kind::kControl) {
      ServeControlConnection(fd, devices_, &connection->activity);
    } else {
      events_.Append({KindName(camera), index, "open"});
      {
        std::unique_ptr<DeviceSession> session = camera
                                                     ? devices_.cameras[index]->OpenSession()
                                                     : devices_.microphones[index]->OpenSession();
        ServeDeviceCalls(fd, *session, events_, KindName(camera), index, &connection->activity);
      }  // the session detaches here, before "close" is logged
      events_.Append({KindName(camera), index, "close"});
    }
  } catch (const std::exception& e) {
    // Out of memory for a frame: this connection ends, the service goes on.
    fprintf(stderr, "zelvo-devices: connection ended: %s\n", e.what());
  }
  shutdown(fd, SHUT_RDWR);
  connection->finished.store(true, std::memory_order_release);
  uint64_t one = 1;
  ssize_t ignored = write(finished_.get().value, &one, sizeof one);
  (void)ignored;  // the eventfd only saturates, and then the reaper is due anyway
}

void DeviceServer::Reap() {
  uint64_t count = 0;
  ssize_t ignored = read(finished_.get().value, &count, sizeof count);
  (void)ignored;  // nothing to read means another wake-up took it
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->finished.load(std::memory_order_acquire)) {
      (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void DeviceServer::Shutdown() {
  // Readers stop finding the devices first, then the sockets go.
  if (published_) unlink(paths_.DirectoryFile().c_str());
  published_ = false;
  for (Listener& listener : listeners_) {
    listener.fd.reset();
    unlink(listener.path.c_str());
  }
  listeners_.clear();
  for (auto& camera : devices_.cameras) {
    if (camera) camera->Stop();
  }
  for (auto& connection : connections_) shutdown(connection->fd.get().value, SHUT_RDWR);
  for (auto& connection : connections_) connection->thread.join();
  connections_.clear();
  notRunning_.Stop();
  // No connection is left to write a frame or ask for the status.
  devices_.outputs.clear();
  for (auto& output : outputs_) output->Stop();
  outputs_.clear();
}

}  // namespace zelvo::devices

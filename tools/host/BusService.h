// The webcam service on the session bus: zelvo-host --daemon owns
// org.zelvo.Webcam1 and exports the Manager (/org/zelvo/Webcam1) and one
// Camera object per engine (/org/zelvo/Webcam1/Camera0 ...), as described in
// org.zelvo.Webcam1.xml. Calls become export calls; engine reports (queued
// by the callbacks into Events()) become property changes, signalled with
// PropertiesChanged at most about ten times a second per property, and
// UiRelay signals. Everything here runs on the main thread, the host thread
// of engine.h: the bus connection is polled with the rest of the daemon's
// loop and never waited on for one client (the bus daemon queues per
// client); the doctor's checks, which take seconds, run on a thread of their
// own and are answered when done.
#pragma once

#include <poll.h>
#include <systemd/sd-bus.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CameraModel.h"
#include "ChangeCoalescer.h"
#include "Doctor.h"
#include "EngineEvents.h"
#include "EngineExports.h"
#include "EventWriter.h"
#include "PreviewService.h"
#include "platform/UniqueFd.h"

namespace zelvo::host {

class BusService {
 public:
  using Clock = std::chrono::steady_clock;
  // The most often one property is signalled.
  static constexpr Clock::duration kSignalPeriod = std::chrono::milliseconds(100);
  // The doctor's checks (Diagnose): run on a thread of their own, given the
  // engines as the service showed them when the call came.
  using Checks = std::function<std::vector<DoctorCheck>(const HostReport&)>;

  BusService(const EngineExports& exports, EventWriter& writer, int32_t cameras, Checks checks);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Connects to the session bus, exports the objects and takes the name.
  // False with a one-line `error`: no session bus, or the name is held
  // (naming the holder's process).
  bool Start(std::string* error);

  // Where the callbacks queue their reports.
  EngineEvents& Events() { return events_; }
  // The AllowedPhones the engines were started with (before Start).
  void SetAllowedPhones(std::vector<std::string> keys) { allowed_ = std::move(keys); }

  // The daemon's loop: descriptors to wait on, how long to wait at most,
  // then the handling of what the wait found. False from Service when the
  // bus connection is gone, with `error`.
  void AddPollFds(std::vector<pollfd>* fds) const;
  int WaitMs(int atMost) const;
  bool Service(const std::vector<pollfd>& fds, std::string* error);

  // Sends what is still queued (the last changes) before the daemon ends.
  void Flush();
  // Ends every client's preview: before the engines are uninitialised.
  void EndPreviews() { preview_.EndAll(); }

 private:
  struct CameraSlot {
    BusService* service;
    uint32_t index;
  };
  struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
  };
  struct SlotDeleter {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
  };
  struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
  };
  using Slot = std::unique_ptr<sd_bus_slot, SlotDeleter>;
  using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

  // The objects' tables, and their handlers (sd-bus calls them from sd_bus_process).
  static const sd_bus_vtable kManagerVtable[];
  static const sd_bus_vtable kCameraVtable[];
  static int GetManager(sd_bus*, const char*, const char*, const char* property,
                        sd_bus_message* reply, void* userdata, sd_bus_error* error);
  static int SetBlank(sd_bus*, const char*, const char*, const char*, sd_bus_message* value,
                      void* userdata, sd_bus_error* error);
  static int SetAllowedPhones(sd_bus*, const char*, const char*, const char*, sd_bus_message* value,
                              void* userdata, sd_bus_error* error);
  static int CallRefresh(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int CallDiagnose(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int GetCamera(sd_bus*, const char*, const char*, const char* property,
                       sd_bus_message* reply, void* userdata, sd_bus_error* error);
  static int CallCamera(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);

  int Camera(uint32_t index, sd_bus_message* m, sd_bus_error* error);
  void Apply(const std::vector<CameraModel::Change>& changes);
  void Handle(const EngineEvent& event);
  void Relay(const EngineEvent& event);
  // Signals the properties due at `now`.
  void EmitDue(Clock::time_point now);
  void AnswerDiagnose();
  // The engines and their phones as the Camera objects show them now.
  HostReport Report() const;

  const EngineExports& exports_;
  EventWriter& writer_;
  const int32_t cameras_;
  const Checks checks_;
  std::unique_ptr<sd_bus, BusDeleter> bus_;
  std::vector<Slot> slots_;
  std::array<CameraSlot, CameraModel::kCameras> cameraSlots_{};
  EngineEvents events_;
  CameraModel model_;
  ChangeCoalescer coalescer_{kSignalPeriod};
  PreviewService preview_;
  bool blank_ = false;
  // The phones the engines may claim by themselves (ESetPhoneFilter); empty: any.
  std::vector<std::string> allowed_;

  // Diagnose: calls waiting for the running checks. The thread writes
  // doctorChecks_ under doctorLock_, sets doctorDone_ and wakes doctorWake_.
  std::vector<Message> diagnoseCalls_;
  std::thread doctor_;
  platform::UniqueFd doctorWake_;
  std::mutex doctorLock_;
  std::vector<DoctorCheck> doctorChecks_;  // guarded by doctorLock_
  std::atomic<bool> doctorDone_{false};
};

}  // namespace zelvo::host

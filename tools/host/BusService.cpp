/*
 * Serves the engine's cameras as bus objects from one poll loop. Start exports the objects and
 * then takes the name; after that the loop polls the descriptors from AddPollFds for at most
 * WaitMs and calls Service. Engine events go through Handle into model_, and Apply notes the
 * changes in coalescer_ until EmitDue signals them. Incoming calls check their arguments before
 * they reach the engine's exports, and property reads are answered from state held here. The one
 * thread started here runs the Diagnose checks on a copy of that state and hands its result back
 * under doctorLock_.
 */
#include "BusService.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "AllowedPhones.h"
#include "BusNames.h"

namespace zelvo::host {
namespace {

#ifndef ZELVO_VERSION
// Without a version from the build, the Version property reads "0".
#define ZELVO_VERSION "0"
#endif

// The control numbers ButtonEvent accepts, both ends included. The error text in Camera spells out
// "2 to 11" itself, so a change here needs one there.
constexpr int32_t kFirstControl = 2, kLastControl = 11;

// sd-bus reports errors as negative errno values.
std::string BusErrorText(int r) {
  return strerror(-r);
}

// Fills `error` with a copy of the name and text, so a temporary string will do, and gives back a
// negative value. A callback that returns it makes sd-bus answer the caller with this error.
int Fail(sd_bus_error* error, const char* name, const std::string& text) {
  return sd_bus_error_set(error, name, text.c_str());
}

// Ends the UnknownPhone sentence: keys 12 and 40 give "known: 12, 40", and an empty list gives
// "none is known yet".
std::string KnownKeys(const CameraView& view) {
  std::string keys;
  for (const PhoneRow& row : view.phones) keys += (keys.empty() ? "" : ", ") + row.key;
  return keys.empty() ? "none is known yet" : "known: " + keys;
}

}  // namespace

// No member is marked unprivileged: where sd-bus checks a caller (on a bus
// it does not trust), only callers of this user get through.
const sd_bus_vtable BusService::kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "s", BusService::GetManager, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Cameras", "ao", BusService::GetManager, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_WRITABLE_PROPERTY("Blank", "b", BusService::GetManager, BusService::SetBlank, 0,
                             SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_WRITABLE_PROPERTY("AllowedPhones", "as", BusService::GetManager,
                             BusService::SetAllowedPhones, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_METHOD_WITH_ARGS("Refresh", SD_BUS_NO_ARGS, SD_BUS_NO_RESULT, BusService::CallRefresh,
                            0),
    SD_BUS_METHOD_WITH_ARGS("Diagnose", SD_BUS_NO_ARGS, SD_BUS_RESULT("a(sss)", checks),
                            BusService::CallDiagnose, 0),
    SD_BUS_VTABLE_END,
};

// GetCamera answers each property here and CallCamera takes each method, both told apart by name.
// The last branch in each has no name check: a new property without its own branch would be
// answered as Controls, and a new method would be run as OpenPreview. Properties that model_ can
// change need EMITS_CHANGE, because EmitDue signals them by name.
const sd_bus_vtable BusService::kCameraVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Index", "u", BusService::GetCamera, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Name", "s", BusService::GetCamera, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "i", BusService::GetCamera, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("StatusText", "s", BusService::GetCamera, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Phones", "a(sssb)", BusService::GetCamera, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("PhoneKey", "s", BusService::GetCamera, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("VideoWidth", "u", BusService::GetCamera, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("VideoHeight", "u", BusService::GetCamera, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("FormatIndex", "i", BusService::GetCamera, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Formats", "a(iuud)", BusService::GetCamera, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Controls", "a{ii}", BusService::GetCamera, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_METHOD_WITH_ARGS("SelectPhone", SD_BUS_ARGS("s", key), SD_BUS_NO_RESULT,
                            BusService::CallCamera, 0),
    SD_BUS_METHOD_WITH_ARGS("SetVideoFormat", SD_BUS_ARGS("i", index), SD_BUS_NO_RESULT,
                            BusService::CallCamera, 0),
    SD_BUS_METHOD_WITH_ARGS("ButtonEvent", SD_BUS_ARGS("i", control, "i", value), SD_BUS_NO_RESULT,
                            BusService::CallCamera, 0),
    SD_BUS_METHOD_WITH_ARGS("Focus", SD_BUS_ARGS("d", x, "d", y), SD_BUS_NO_RESULT,
                            BusService::CallCamera, 0),
    SD_BUS_METHOD_WITH_ARGS("MakeActive", SD_BUS_NO_ARGS, SD_BUS_NO_RESULT, BusService::CallCamera,
                            0),
    SD_BUS_METHOD_WITH_ARGS("OpenPreview", SD_BUS_ARGS("u", width, "u", height),
                            SD_BUS_RESULT("h", frames, "h", ready, "u", stride),
                            BusService::CallCamera, 0),
    SD_BUS_SIGNAL_WITH_ARGS("UiRelay", SD_BUS_ARGS("s", kind, "av", values), 0),
    SD_BUS_VTABLE_END,
};

// model_ and the loops over cameras use the clamped cameras_, never the raw argument, so a
// negative count serves no cameras and a large one stops at kCameras. The callback given to model_
// asks the engine how a phone is connected; an unknown transport becomes an empty string. The
// eventfd is non-blocking so that reading it can't stall the loop.
BusService::BusService(const EngineExports& exports, EventWriter& writer, int32_t cameras,
                       Checks checks)
    : exports_(exports),
      writer_(writer),
      cameras_(std::clamp(cameras, 0, CameraModel::kCameras)),
      checks_(std::move(checks)),
      model_(cameras_,
             [this](const std::string& key) -> std::string {
               switch (exports_.EPhoneTransport(key.c_str())) {
                 case ZELVO_TRANSPORT_NETWORK:
                   return "wifi";
                 case ZELVO_TRANSPORT_USB:
                   return "usb";
                 default:
                   return "";
               }
             }),
      preview_(exports, writer),
      doctorWake_(platform::Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))) {}

// The doctor thread uses this object, so it has to end before any member goes. The kept calls and
// slots hold references to the bus and are dropped next, which also unregisters the callbacks that
// carry pointers into this object.
BusService::~BusService() {
  if (doctor_.joinable()) doctor_.join();
  diagnoseCalls_.clear();
  slots_.clear();
}

// Has to succeed before the poll methods are used, as they work on bus_. Each failure leaves one
// sentence in `error`.
bool BusService::Start(std::string* error) {
  if (!events_.Valid() || !doctorWake_) {
    *error = std::string("cannot make the service's wake-up descriptors: ") + strerror(errno);
    return false;
  }
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) {
    *error = "no session bus to serve on (" + BusErrorText(r) +
             "): start the daemon inside a desktop session, or set DBUS_SESSION_BUS_ADDRESS";
    return false;
  }
  bus_.reset(bus);
  sd_bus_slot* slot = nullptr;
  r = sd_bus_add_object_vtable(bus, &slot, bus::kManagerPath, bus::kManagerInterface,
                               kManagerVtable, this);
  // A slot keeps its registration alive until it is released. After the first failure `r` stays
  // negative, which skips the remaining registrations and leads to the one error return below.
  if (r >= 0) slots_.emplace_back(slot);
  for (int32_t i = 0; i < cameras_ && r >= 0; ++i) {
    // sd-bus keeps the address of this element as the callbacks' userdata, so cameraSlots_ must
    // not move its elements while the slots exist.
    cameraSlots_[static_cast<size_t>(i)] = CameraSlot{this, static_cast<uint32_t>(i)};
    r = sd_bus_add_object_vtable(bus, &slot, bus::CameraPath(static_cast<uint32_t>(i)).c_str(),
                                 bus::kCameraInterface, kCameraVtable,
                                 &cameraSlots_[static_cast<size_t>(i)]);
    if (r >= 0) slots_.emplace_back(slot);
  }
  if (r >= 0) {
    // Tells when a client's connection ends, so that its previews can be dropped; see
    // OnNameOwnerChanged.
    r = sd_bus_match_signal(bus, &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameOwnerChanged", OnNameOwnerChanged, this);
    if (r >= 0) slots_.emplace_back(slot);
  }
  if (r < 0) {
    *error = "cannot export the service's objects: " + BusErrorText(r);
    return false;
  }
  // Comes after the objects are exported, so a client that sees the name appear finds them in
  // place. With flags 0 the request neither queues nor replaces an owner: a name held elsewhere
  // fails at once with -EEXIST.
  r = sd_bus_request_name(bus, bus::kName, 0);
  if (r == -EEXIST || r == -EALREADY) {
    // Looking up the holder only improves the error text. With both details it reads like "pid
    // 812, :1.42"; if the lookup fails, "another process" stays.
    std::string holder = "another process";
    sd_bus_creds* creds = nullptr;
    if (sd_bus_get_name_creds(bus, bus::kName, SD_BUS_CREDS_PID | SD_BUS_CREDS_UNIQUE_NAME,
                              &creds) >= 0) {
      pid_t pid = 0;
      const char* unique = nullptr;
      if (sd_bus_creds_get_pid(creds, &pid) >= 0) {
        holder = "pid " + std::to_string(pid);
      }
      if (sd_bus_creds_get_unique_name(creds, &unique) >= 0 && unique != nullptr) {
        holder += std::string(holder.empty() ? "" : ", ") + unique;
      }
      sd_bus_creds_unref(creds);
    }
    *error = std::string(bus::kName) + " is already owned on the session bus by " + holder +
             " (another zelvo-host --daemon?); send it commands with zelvo-host --send";
    return false;
  }
  if (r < 0) {
    *error = std::string("cannot take the name ") + bus::kName + ": " + BusErrorText(r);
    return false;
  }
  return true;
}

// The events sd-bus asks for change with its state, for instance when output is waiting to be
// written, so the set has to be built anew before each poll. If they can't be read, the bus entry
// is polled for no events.
void BusService::AddPollFds(std::vector<pollfd>* fds) const {
  int events = sd_bus_get_events(bus_.get());
  fds->push_back(pollfd{sd_bus_get_fd(bus_.get()), static_cast<short>(events < 0 ? 0 : events), 0});
  fds->push_back(pollfd{events_.WakeFd(), POLLIN, 0});
  fds->push_back(pollfd{doctorWake_.get().value, POLLIN, 0});
  preview_.AddPollFds(fds);
}

// Gives the shortest of `atMost` and the time left to each pending deadline, in milliseconds. A
// deadline already past gives 0.
int BusService::WaitMs(int atMost) const {
  const Clock::time_point now = Clock::now();
  int wait = atMost;
  auto until = [&](std::optional<Clock::time_point> at) {
    if (!at) return;
    // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin until the
    // deadline came.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*at - now).count();
    wait = std::min<int>(wait, static_cast<int>(std::max<int64_t>(ms, 0)));
  };
  until(coalescer_.NextDue());
  until(model_.NextTick());
  until(preview_.NextDue());
  uint64_t usec = 0;
  // sd-bus gives an absolute time on CLOCK_MONOTONIC in microseconds, and UINT64_MAX when it has
  // no deadline. The time left is rounded up too: 1500 us gives (1500 + 999) / 1000 = 2 ms.
  if (sd_bus_get_timeout(bus_.get(), &usec) >= 0 && usec != UINT64_MAX) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t nowUsec =
        static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
    const uint64_t left = usec > nowUsec ? (usec - nowUsec + 999) / 1000 : 0;
    wait = std::min<int>(wait, static_cast<int>(std::min<uint64_t>(left, INT32_MAX)));
  }
  return wait;
}

// One pass of the loop; false means the bus connection is lost. The order matters: engine events
// reach model_ first, so calls handled later in the pass read the new state, and EmitDue comes
// last so that changes made by those calls can go out in the same pass.
bool BusService::Service(const std::vector<pollfd>& fds, std::string* error) {
  for (const EngineEvent& event : events_.Take()) Handle(event);
  Apply(model_.Tick(Clock::now()));
  if (doctorDone_.load(std::memory_order_acquire)) AnswerDiagnose();
  preview_.Service(fds, Clock::now());
  // sd_bus_process handles at most one message at a time and returns 0 when nothing is left.
  // Messages already read into its queue don't make the descriptor readable again, so stopping
  // early could leave them waiting.
  for (;;) {
    int r = sd_bus_process(bus_.get(), nullptr);
    if (r < 0) {
      *error = "lost the session bus: " + BusErrorText(r);
      return false;
    }
    if (r == 0) break;
  }
  EmitDue(Clock::now());
  return true;
}

// Does nothing if Start never got a connection. Otherwise it takes in the last engine events
// first, so their changes are among those sent, and then blocks until the bus has taken the queued
// output.
void BusService::Flush() {
  if (!bus_) return;
  for (const EngineEvent& event : events_.Take()) Handle(event);
  // Everything pending goes out now, whatever its period.
  EmitDue(Clock::time_point::max());
  sd_bus_flush(bus_.get());
}

// Status, control, size and phone events change model_, which returns the properties that differ.
// The other kinds leave no state behind and go straight out as signals.
void BusService::Handle(const EngineEvent& e) {
  const Clock::time_point now = Clock::now();
  switch (e.kind) {
    case EngineEvent::Kind::kStatus:
      Apply(model_.Status(e.engine, e.i[0], now));
      break;
    case EngineEvent::Kind::kControl:
      Apply(model_.Control(e.engine, e.i[0], e.i[1]));
      break;
    case EngineEvent::Kind::kVideoSize:
      Apply(model_.VideoSize(e.engine, e.i[0], e.i[1]));
      break;
    case EngineEvent::Kind::kPhone:
      Apply(model_.PhoneItem(e.engine, e.i[0], e.key, e.name, e.i[1] == 1, now));
      break;
    default:
      Relay(e);
  }
}

void BusService::Apply(const std::vector<CameraModel::Change>& changes) {
  for (const auto& [camera, property] : changes) coalescer_.Changed(camera, property);
}

// Only names are collected here. sd-bus fetches the values through GetManager or GetCamera while
// it builds the signal, so several changes to one property since the last signal go out as one,
// with the current value.
void BusService::EmitDue(Clock::time_point now) {
  // Grouped by object: one PropertiesChanged per object and pass.
  std::map<int32_t, std::vector<std::string>> due;
  for (auto& [object, property] : coalescer_.Due(now)) {
    due[object].push_back(std::move(property));
  }
  for (auto& [object, names] : due) {
    // The pointers borrow the strings in `due`, which outlives the call, and the null ends the
    // list as sd-bus expects.
    std::vector<char*> strv;
    for (std::string& n : names) strv.push_back(n.data());
    strv.push_back(nullptr);
    // The manager's properties are noted under object -1, as SetBlank and SetAllowedPhones do; 0
    // and up are camera indexes.
    const bool manager = object < 0;
    std::string path = manager ? bus::kManagerPath : bus::CameraPath(static_cast<uint32_t>(object));
    int r = sd_bus_emit_properties_changed_strv(
        bus_.get(), path.c_str(), manager ? bus::kManagerInterface : bus::kCameraInterface,
        strv.data());
    if (r < 0) writer_.Error("cannot signal a property change on " + path + ": " + BusErrorText(r));
  }
}

// Sends a relay event as a UiRelay signal at once, past the coalescer, because each one counts and
// none replaces an earlier one. An event for a camera that isn't served has no object to come from
// and is dropped.
void BusService::Relay(const EngineEvent& e) {
  if (e.engine < 0 || e.engine >= cameras_) return;
  const char* kind = "";
  // Marks which of the four values are taken from e.f and sent as doubles; the rest come from e.i
  // as integers. Kind B, for example, carries three doubles and one integer.
  bool floats[4] = {};
  switch (e.kind) {
    case EngineEvent::Kind::kRelayA:
      kind = "A";
      break;
    case EngineEvent::Kind::kRelayB:
      kind = "B";
      floats[0] = floats[1] = floats[2] = true;
      break;
    case EngineEvent::Kind::kRelayC:
      kind = "C";
      floats[0] = floats[1] = floats[2] = floats[3] = true;
      break;
    case EngineEvent::Kind::kRelayD:
      kind = "D";
      break;
    default:
      return;
  }
  sd_bus_message* raw = nullptr;
  std::string path = bus::CameraPath(static_cast<uint32_t>(e.engine));
  int r =
      sd_bus_message_new_signal(bus_.get(), &raw, path.c_str(), bus::kCameraInterface, "UiRelay");
  Message m(raw);
  if (r >= 0) r = sd_bus_message_append(raw, "s", kind);
  if (r >= 0) r = sd_bus_message_open_container(raw, 'a', "v");
  for (int k = 0; k < 4 && r >= 0; ++k) {
    // Each value is wrapped in its own variant, which lets one "av" array mix integers and
    // doubles.
    r = floats[k] ? sd_bus_message_append(raw, "v", "d", static_cast<double>(e.f[k]))
                  : sd_bus_message_append(raw, "v", "i", e.i[k]);
  }
  if (r >= 0) r = sd_bus_message_close_container(raw);
  if (r >= 0) r = sd_bus_send(bus_.get(), raw, nullptr);
  if (r < 0) writer_.Error("cannot send a UiRelay signal: " + BusErrorText(r));
}

// Answers from the fields held here without asking the engine. The last branch serves Cameras and
// has no name check, so a new manager property needs its branch above it.
int BusService::GetManager(sd_bus*, const char*, const char*, const char* property,
                           sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* self = static_cast<BusService*>(userdata);
  const std::string_view p = property;
  if (p == "Version") return sd_bus_message_append(reply, "s", ZELVO_VERSION);
  if (p == "Blank") return sd_bus_message_append(reply, "b", self->blank_ ? 1 : 0);
  if (p == "AllowedPhones") {
    int r = sd_bus_message_open_container(reply, 'a', "s");
    for (const std::string& key : self->allowed_) {
      if (r >= 0) r = sd_bus_message_append(reply, "s", key.c_str());
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
  }
  // Cameras
  int r = sd_bus_message_open_container(reply, 'a', "o");
  for (int32_t i = 0; i < self->cameras_ && r >= 0; ++i) {
    r = sd_bus_message_append(reply, "o", bus::CameraPath(static_cast<uint32_t>(i)).c_str());
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

// The engine gets each write, even one that repeats the current value, but only a real change is
// signalled.
int BusService::SetBlank(sd_bus*, const char*, const char*, const char*, sd_bus_message* value,
                         void* userdata, sd_bus_error*) {
  auto* self = static_cast<BusService*>(userdata);
  int blank = 0;
  int r = sd_bus_message_read(value, "b", &blank);
  if (r < 0) return r;
  self->writer_.Command(blank ? "Blank true" : "Blank false");
  self->exports_.ESetBlank(blank ? 1 : 0);
  if (self->blank_ != (blank != 0)) {
    self->blank_ = blank != 0;
    self->coalescer_.Changed(-1, "Blank");
  }
  return 1;
}

// Replaces the whole list, in a fixed order: check, save, hand to the engine, then signal. A bad
// key or a failed save returns before the engine is touched, so the filter in force stays as it
// was.
int BusService::SetAllowedPhones(sd_bus*, const char*, const char*, const char*,
                                 sd_bus_message* value, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<BusService*>(userdata);
  char** strv = nullptr;
  int r = sd_bus_message_read_strv(value, &strv);
  if (r < 0) return r;
  std::vector<std::string> keys;
  std::string bad;
  // sd-bus hands over the array and each string in it. The loop therefore goes on after a bad key,
  // to free the rest, and keeps the first bad one for the error. Repeated keys are dropped: A, B,
  // A is kept as A, B.
  for (char** s = strv; s != nullptr && *s != nullptr; ++s) {
    std::string key = *s;
    free(*s);
    if (!IsPhoneKey(key)) {
      if (bad.empty()) bad = key;
    } else if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      keys.push_back(key);
    }
  }
  free(strv);
  if (!bad.empty()) {
    return Fail(error, "org.zelvo.Webcam1.Error.InvalidArgument",
                "\"" + bad + "\" is not a phone key (a whole number, as the Phones list shows it)");
  }
  std::string why;
  if (!SaveAllowedPhones(keys, &why)) return Fail(error, "org.zelvo.Webcam1.Error.Failed", why);
  std::string text = PhoneFilterText(keys);
  self->writer_.Command("AllowedPhones [" + text + "]");
  // An empty list is passed as a null pointer, not as an empty string.
  self->exports_.ESetPhoneFilter(keys.empty() ? nullptr : text.c_str());
  // The comparison includes the order, so the same keys in another order count as a change.
  if (self->allowed_ != keys) {
    self->allowed_ = std::move(keys);
    self->coalescer_.Changed(-1, "AllowedPhones");
  }
  return 1;
}

int BusService::CallRefresh(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<BusService*>(userdata);
  self->writer_.Command("Refresh");
  self->exports_.ERefresh();
  return sd_bus_reply_method_return(m, "");
}

// Keeps a reference to the call and returns without a reply, so the loop goes on while the checks
// run. A call that comes in during a run joins the list and gets that run's result; no second
// thread is started.
int BusService::CallDiagnose(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<BusService*>(userdata);
  self->writer_.Command("Diagnose");
  self->diagnoseCalls_.emplace_back(sd_bus_message_ref(m));
  if (!self->doctor_.joinable()) {
    self->doctorDone_.store(false, std::memory_order_relaxed);
    // Report() runs here, on the loop's thread, before the new thread starts. The checks then work
    // on a copy and never touch model_.
    self->doctor_ = std::thread([self, report = self->Report()] {
      std::vector<DoctorCheck> checks;
      try {
        checks = self->checks_(report);
      } catch (...) {
        // An exception that left the thread would end the process, so it is turned into a check
        // that callers can read.
        checks = {DoctorCheck{"doctor", Verdict::kFix, "the checks could not run (out of memory)"}};
      }
      {
        std::lock_guard<std::mutex> lock(self->doctorLock_);
        self->doctorChecks_ = std::move(checks);
      }
      // The flag is set before the wake-up, so the pass that the eventfd triggers finds the result
      // ready.
      self->doctorDone_.store(true, std::memory_order_release);
      uint64_t one = 1;
      (void)!write(self->doctorWake_.get().value, &one, sizeof one);
    });
  }
  return 1;  // answered when the checks are done
}

// Joining first makes sure the thread's write to doctorWake_ has happened, so the read below
// clears it and the next poll doesn't wake for nothing. It also makes doctor_ non-joinable, which
// lets the next Diagnose start a new run.
void BusService::AnswerDiagnose() {
  doctor_.join();
  doctorDone_.store(false, std::memory_order_relaxed);
  uint64_t count;
  (void)!read(doctorWake_.get().value, &count, sizeof count);
  std::vector<DoctorCheck> checks;
  {
    std::lock_guard<std::mutex> lock(doctorLock_);
    checks.swap(doctorChecks_);
  }
  // Each waiting caller gets its own reply with the same checks. A reply that can't be sent is
  // logged and the others still go out.
  for (Message& call : diagnoseCalls_) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_return(call.get(), &raw);
    Message reply(raw);
    if (r >= 0) r = sd_bus_message_open_container(raw, 'a', "(sss)");
    for (const DoctorCheck& check : checks) {
      if (r >= 0) {
        r = sd_bus_message_append(raw, "(sss)", check.name.c_str(), VerdictName(check.verdict),
                                  check.text.c_str());
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(raw);
    if (r >= 0) r = sd_bus_send(bus_.get(), raw, nullptr);
    if (r < 0) writer_.Error("cannot answer Diagnose: " + BusErrorText(r));
  }
  diagnoseCalls_.clear();
}

// Turns model_ into the report type that the checks take. Cameras without a status yet are listed
// as not opened, with the default status of HostEngine.
HostReport BusService::Report() const {
  HostReport report{true, "", {}};
  for (int32_t i = 0; i < cameras_; ++i) {
    const CameraView& view = model_.View(i);
    HostEngine engine;
    engine.index = i;
    // A status comes only from an engine EOpen was called for.
    engine.opened = view.status >= 0;
    if (view.status >= 0) engine.status = view.status;
    for (const PhoneRow& phone : view.phones)
      engine.phones.push_back({phone.key, phone.name, phone.inUse});
    report.engines.push_back(std::move(engine));
  }
  return report;
}

// Reads model_ only and never calls the engine. The single values return at once; the three arrays
// share the close at the end, and a failed append skips the later ones and becomes the result.
int BusService::GetCamera(sd_bus*, const char*, const char*, const char* property,
                          sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* slot = static_cast<CameraSlot*>(userdata);
  const int32_t index = static_cast<int32_t>(slot->index);
  const CameraView& v = slot->service->model_.View(index);
  const std::string_view p = property;
  if (p == "Index") return sd_bus_message_append(reply, "u", slot->index);
  if (p == "Name") return sd_bus_message_append(reply, "s", CameraModel::Name(index).c_str());
  if (p == "Status") return sd_bus_message_append(reply, "i", v.status);
  if (p == "StatusText") return sd_bus_message_append(reply, "s", v.statusText.c_str());
  if (p == "PhoneKey") return sd_bus_message_append(reply, "s", v.phoneKey.c_str());
  if (p == "VideoWidth") return sd_bus_message_append(reply, "u", v.videoWidth);
  if (p == "VideoHeight") return sd_bus_message_append(reply, "u", v.videoHeight);
  if (p == "FormatIndex") return sd_bus_message_append(reply, "i", v.formatIndex);
  int r;
  if (p == "Phones") {
    r = sd_bus_message_open_container(reply, 'a', "(sssb)");
    for (const PhoneRow& row : v.phones) {
      if (r >= 0) {
        r = sd_bus_message_append(reply, "(sssb)", row.key.c_str(), row.name.c_str(),
                                  row.transport.c_str(), row.inUse ? 1 : 0);
      }
    }
  } else if (p == "Formats") {
    r = sd_bus_message_open_container(reply, 'a', "(iuud)");
    for (const FormatRow& row : FormatTable()) {
      if (r >= 0)
        r = sd_bus_message_append(reply, "(iuud)", row.index, row.width, row.height, row.fps);
    }
  } else {  // Controls
    r = sd_bus_message_open_container(reply, 'a', "{ii}");
    for (const auto& [control, value] : v.controls) {
      if (r >= 0) r = sd_bus_message_append(reply, "{ii}", control, value);
    }
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

int BusService::CallCamera(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* slot = static_cast<CameraSlot*>(userdata);
  return slot->service->Camera(slot->index, m, error);
}

// Runs one camera method, found by its name. A camera whose engine failed to open is refused
// before the arguments are read. The other commands are logged before their values are checked, so
// refused ones show up in the log too.
int BusService::Camera(uint32_t index, sd_bus_message* m, sd_bus_error* error) {
  const std::string_view member = sd_bus_message_get_member(m);
  const std::string prefix = "Camera" + std::to_string(index) + ".";
  const CameraView& view = model_.View(static_cast<int32_t>(index));
  if (view.status == ZELVO_STATUS_OPEN_FAILED) {
    return Fail(error, bus::kErrorEngineGone,
                "camera " + std::to_string(index) + " has no engine: it could not be opened");
  }
  int r;
  if (member == "SelectPhone") {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    writer_.Command(prefix + "SelectPhone " + key);
    if (!model_.KnowsPhone(static_cast<int32_t>(index), key)) {
      return Fail(
          error, bus::kErrorUnknownPhone,
          "no phone with the key \"" + std::string(key) + "\" is known (" + KnownKeys(view) + ")");
    }
    exports_.ESelectPhone(index, key);
    return sd_bus_reply_method_return(m, "");
  }
  if (member == "SetVideoFormat") {
    int32_t format = 0;
    if ((r = sd_bus_message_read(m, "i", &format)) < 0) return r;
    writer_.Command(prefix + "SetVideoFormat " + std::to_string(format));
    // Takes the last row's index as the highest, so FormatTable has to stay sorted by index.
    const int32_t last = FormatTable().back().index;
    if (format < 0 || format > last) {
      return Fail(error, bus::kErrorFormatOutOfRange,
                  "format index " + std::to_string(format) + " is out of range: 0 (automatic) to " +
                      std::to_string(last));
    }
    exports_.ESetVideoFormat(index, format);
    // No engine event reports the chosen format, so model_ learns it here. The Controls property,
    // in contrast, follows the engine's own control events and not the ButtonEvent call.
    Apply(model_.Format(static_cast<int32_t>(index), format));
    return sd_bus_reply_method_return(m, "");
  }
  if (member == "ButtonEvent") {
    int32_t control = 0, value = 0;
    if ((r = sd_bus_message_read(m, "ii", &control, &value)) < 0) return r;
    writer_.Command(prefix + "ButtonEvent " + std::to_string(control) + " " +
                    std::to_string(value));
    if (control < kFirstControl || control > kLastControl) {
      return Fail(error, bus::kErrorInvalidArgument,
                  "control " + std::to_string(control) + " is out of range: 2 to 11");
    }
    exports_.ButtonEvent(index, control, value);
    return sd_bus_reply_method_return(m, "");
  }
  if (member == "Focus") {
    double x = 0, y = 0;
    if ((r = sd_bus_message_read(m, "dd", &x, &y)) < 0) return r;
    writer_.Command(prefix + "Focus " + std::to_string(x) + " " + std::to_string(y));
    // The engine takes floats, and converting a double beyond a float's range is undefined in C++.
    // So 1e39 is refused although it is finite as a double.
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 3.4e38 || std::fabs(y) > 3.4e38) {
      return Fail(error, bus::kErrorInvalidArgument,
                  "a focus point is two finite numbers (a float each)");
    }
    exports_.EFocus(index, static_cast<float>(x), static_cast<float>(y));
    return sd_bus_reply_method_return(m, "");
  }
  if (member == "MakeActive") {
    writer_.Command(prefix + "MakeActive");
    exports_.ESetActiveIdx(index);
    return sd_bus_reply_method_return(m, "");
  }
  // OpenPreview
  uint32_t width = 0, height = 0;
  if ((r = sd_bus_message_read(m, "uu", &width, &height)) < 0) return r;
  writer_.Command(prefix + "OpenPreview " + std::to_string(width) + " " + std::to_string(height));
  if (!preview_.Available()) {
    return Fail(error, bus::kErrorPreviewUnavailable,
                "the engine library has no preview exports: no preview can be rendered");
  }
  if (std::string why = PreviewService::SizeProblem(width, height); !why.empty()) {
    return Fail(error, bus::kErrorInvalidArgument, why);
  }
  PreviewService::Opened opened;
  std::string why;
  // The caller's unique bus name is stored with the preview; OnNameOwnerChanged later passes the
  // same name to OwnerGone.
  const char* sender = sd_bus_message_get_sender(m);
  if (!preview_.Open(index, width, height, sender != nullptr ? sender : "", &opened, &why)) {
    return Fail(error, bus::kErrorFailed, why);
  }
  // sd-bus duplicates both descriptors into the reply, so the caller's copies don't depend on
  // `opened`, which ends with this function.
  return sd_bus_reply_method_return(m, "hhu", opened.frames.get().value, opened.ready.get().value,
                                    opened.stride);
}

// Names that start with ':' belong to a single connection, and an empty new owner means that
// connection is gone. Changes of well-known names are ignored. Returning 0 lets other handlers see
// the signal as well.
int BusService::OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<BusService*>(userdata);
  const char *name = nullptr, *from = nullptr, *to = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &from, &to) < 0) return 0;
  if (name != nullptr && name[0] == ':' && to != nullptr && to[0] == '\0') {
    self->preview_.OwnerGone(name);
  }
  return 0;
}

}  // namespace zelvo::host

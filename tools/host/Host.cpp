#include "Host.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "AllowedPhones.h"
#include "BusNames.h"
#include "PreviewPicture.h"
#include "platform/ServiceManager.h"

namespace zelvo::host {
namespace {

constexpr int kMaxEngines = 4;
constexpr int kWaitSliceMs = 50;
// An opened engine's warm-up (engine.h), and its worker's first look at the
// events found meanwhile.
constexpr std::chrono::milliseconds kEngineWarmUp{2200};
// The render loop's pace: a 60 Hz display.
constexpr std::chrono::steady_clock::duration kFramePeriod =
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / 60));

// The writer the callbacks print through and the state they keep. Set
// (release) before EInitialize and cleared after the last EUninitialize,
// which waits for the engine threads; callbacks load them with acquire so
// they see them fully built. With gOnlyChanges (--daemon) a report that
// repeats the one before it is kept but not printed.
std::atomic<EventWriter*> gWriter{nullptr};
std::atomic<HostState*> gState{nullptr};
std::atomic<bool> gOnlyChanges{false};
// --daemon: the bus service's queue, which every report also goes to.
std::atomic<EngineEvents*> gEvents{nullptr};

// Queues a report for the bus service, when there is one.
void Forward(EngineEvent::Kind kind, int32_t engine, std::initializer_list<int32_t> ints,
             std::initializer_list<float> floats = {}, const char* key = nullptr,
             const char* name = nullptr) noexcept {
  EngineEvents* events = gEvents.load(std::memory_order_acquire);
  if (events == nullptr) return;
  try {
    EngineEvent e;
    e.kind = kind;
    e.engine = engine;
    std::copy(ints.begin(), ints.begin() + std::min<size_t>(ints.size(), 4), e.i);
    std::copy(floats.begin(), floats.begin() + std::min<size_t>(floats.size(), 4), e.f);
    if (key != nullptr) e.key = key;
    if (name != nullptr) e.name = name;
    events->Push(std::move(e));
  } catch (...) {
    // Out of memory: the report is lost, the engine runs on.
  }
}

// Callbacks run on engine threads and return into C code: nothing may throw
// out of them. `keep` records the report and says whether it is new.
template <typename Keep, typename Print>
void Report(Keep&& keep, Print&& print) noexcept {
  // `keep` runs before the decision to print, so the kept state follows reports that are not
  // shown. Without a state each report counts as new.
  try {
    HostState* state = gState.load(std::memory_order_acquire);
    bool changed = state == nullptr || keep(*state);
    if (!changed && gOnlyChanges.load(std::memory_order_acquire)) return;
    if (EventWriter* writer = gWriter.load(std::memory_order_acquire)) print(*writer);
  } catch (...) {
    // Out of memory while formatting a line: the line is lost, the engine runs on.
  }
}

// Reports that are events of their own, never repeats.
constexpr auto kAlwaysNew = [](HostState&) { return true; };

extern "C" {
static void OnStatus(int32_t engine, int32_t code) {
  Forward(EngineEvent::Kind::kStatus, engine, {code});
  Report([&](HostState& s) { return s.Status(engine, code); },
         [&](EventWriter& w) { w.Status(engine, code); });
}
static void OnState(int32_t engine, int32_t control, int32_t value) {
  Forward(EngineEvent::Kind::kControl, engine, {control, value});
  Report([&](HostState& s) { return s.Control(engine, control, value); },
         [&](EventWriter& w) { w.State(engine, control, value); });
}
static void OnVideoSize(int32_t engine, int32_t width, int32_t height) {
  Forward(EngineEvent::Kind::kVideoSize, engine, {width, height});
  Report([&](HostState& s) { return s.VideoSize(engine, width, height); },
         [&](EventWriter& w) { w.VideoSize(engine, width, height); });
}
static void OnPhone(int32_t engine, int32_t position, const char* key, const char* name,
                    int32_t connected) {
  Forward(EngineEvent::Kind::kPhone, engine, {position, connected}, {}, key, name);
  Report([&](HostState& s) { return s.Phone(engine, position, key, name, connected); },
         [&](EventWriter& w) { w.Phone(engine, position, key, name, connected); });
}
static void OnRelayA(int32_t engine, int32_t a, int32_t b, int32_t c, int32_t d) {
  Forward(EngineEvent::Kind::kRelayA, engine, {a, b, c, d});
  Report(kAlwaysNew, [&](EventWriter& w) { w.RelayA(engine, a, b, c, d); });
}
static void OnRelayB(int32_t engine, float a, float b, float c, int32_t d) {
  Forward(EngineEvent::Kind::kRelayB, engine, {0, 0, 0, d}, {a, b, c});
  Report(kAlwaysNew, [&](EventWriter& w) { w.RelayB(engine, a, b, c, d); });
}
static void OnRelayC(int32_t engine, float a, float b, float c, float d) {
  Forward(EngineEvent::Kind::kRelayC, engine, {}, {a, b, c, d});
  Report(kAlwaysNew, [&](EventWriter& w) { w.RelayC(engine, a, b, c, d); });
}
static void OnRelayD(int32_t engine, int32_t a, int32_t b, int32_t c, int32_t d) {
  Forward(EngineEvent::Kind::kRelayD, engine, {a, b, c, d});
  Report(kAlwaysNew, [&](EventWriter& w) { w.RelayD(engine, a, b, c, d); });
}
}

// Joins several lambdas into one object for std::visit, which picks the call operator by the type
// held. A new command type without a matching lambda fails to compile.
template <typename... Fns>
struct Overloaded : Fns... {
  using Fns::operator()...;
};

}  // namespace

Host::Host(const HostOptions& options, const EngineExports& exports, EventWriter& writer,
           const std::atomic<bool>& stopRequested, std::chrono::steady_clock::time_point start,
           BusService* service)
    : options_(options),
      exports_(exports),
      writer_(writer),
      stopRequested_(stopRequested),
      start_(start),
      service_(service),
      callbackEngines_(std::clamp(options.engines, 0, kMaxEngines)) {}

// Three things end the host: a quit command, the stop flag and the time limit, which counts from
// start_ and not from the call of Run. Without a limit only the first two apply. Relaxed order is
// enough because the flag guards no other data.
bool Host::ShouldStop() const {
  if (quit_ || stopRequested_.load(std::memory_order_relaxed)) return true;
  if (!options_.seconds) return false;
  return std::chrono::steady_clock::now() - start_ >=
         std::chrono::duration<double>(*options_.seconds);
}

int Host::WaitSliceMs() const {
  const auto now = std::chrono::steady_clock::now();
  int slice = kWaitSliceMs;
  if (options_.seconds) {
    double left = *options_.seconds - std::chrono::duration<double>(now - start_).count();
    // Rounded up, so that a remaining 0.2 ms waits 1 ms instead of spinning with zero waits. A
    // deadline already passed gives 0.
    slice = std::clamp(static_cast<int>(std::ceil(left * 1000)), 0, slice);
  }
  if (previewLoop_) {
    double left = std::chrono::duration<double>(nextFrame_ - now).count();
    // The upper bound is the slice so far, so the nearer of time limit and next frame wins. With
    // 12.3 ms to the next frame the result is 13.
    slice = std::clamp(static_cast<int>(std::ceil(left * 1000)), 0, slice);
  }
  return slice;
}

int Host::Run() {
  gOnlyChanges.store(service_ != nullptr, std::memory_order_release);
  gEvents.store(service_ != nullptr ? &service_->Events() : nullptr, std::memory_order_release);
  gState.store(&state_, std::memory_order_release);
  gWriter.store(&writer_, std::memory_order_release);
  // The phones the engines may claim by themselves: --allow, or for the
  // daemon the list kept from its AllowedPhones property.
  std::vector<std::string> allow;
  if (options_.allow) {
    allow = *options_.allow;
  } else if (service_ != nullptr) {
    allow = LoadAllowedPhones();
  }
  if (service_ != nullptr) service_->SetAllowedPhones(allow);
  if (!allow.empty()) exports_.ESetPhoneFilter(PhoneFilterText(allow).c_str());
  exports_.EInitialize(options_.engines, OnStatus);
  for (int32_t i = 0; i < callbackEngines_; ++i) {
    exports_.SetCallback(static_cast<uint32_t>(i), OnState, OnVideoSize, OnPhone, OnRelayA,
                         OnRelayB, OnRelayC, OnRelayD);
  }
  int32_t opens = options_.opens.value_or(callbackEngines_);
  // Each EOpen may sleep up to 1.5 s; a stop request skips the rest.
  std::vector<int32_t> tried;
  for (int32_t call = 1; call <= opens && !ShouldStop(); ++call) {
    int32_t engine = exports_.EOpen();
    tried.push_back(engine);
    state_.Opened(engine);
    writer_.Open(call, engine);
  }
  // EOpen reports status 3 before it returns when the engine could not be
  // opened. With none open the interactive host still takes its commands,
  // but it says so and ends with exit code 1 (the daemon stops below).
  if (service_ == nullptr && !tried.empty() &&
      std::all_of(tried.begin(), tried.end(), [this](int32_t engine) {
        std::optional<int32_t> status = state_.LastStatus(engine);
        return !status || *status == ZELVO_STATUS_OPEN_FAILED;
      })) {
    writer_.Error(
        "no engine could be opened: is the device service (zelvo-devices serve, the "
        "zelvo-devices user service) running?");
    exitCode_ = 1;
  }
  if (!options_.previewPath.empty()) {
    previewLoop_ = HasPreview(exports_.SetSize != nullptr, "SetSize") &&
                   HasPreview(exports_.GetBackBufferNoRef != nullptr, "GetBackBufferNoRef") &&
                   HasPreview(exports_.Render != nullptr, "Render");
    if (!previewLoop_) exitCode_ = 1;
    nextFrame_ = std::chrono::steady_clock::now();
  }
  if (service_ != nullptr) {
    if (EnginesOpened()) {
      // Opened engines link no phone before their warm-up is over
      // (engine.h): the daemon says it is ready only then, so a phone that
      // announces itself once it is ready is taken up at once. Bus calls
      // wait in the bus daemon's queue meanwhile.
      for (auto warm = std::chrono::steady_clock::now() + kEngineWarmUp;
           !ShouldStop() && std::chrono::steady_clock::now() < warm;) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            warm - std::chrono::steady_clock::now(), std::chrono::milliseconds(kWaitSliceMs)));
      }
      if (ShouldStop()) {
        Shutdown();
        return exitCode_;
      }
      writer_.Listening(bus::kName);
      platform::NotifyServiceManager("READY=1");
      ServeBus();
    } else {
      exitCode_ = 1;
    }
  } else if (options_.readStdin) {
    ReadCommands();
  } else {
    WaitForStop();
  }
  Shutdown();
  return exitCode_;
}

void Host::ReadCommands() {
  std::string pending;  // bytes after the last complete line
  char buf[4096];
  while (!ShouldStop()) {
    PreviewTick();
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int ready = poll(&p, 1, WaitSliceMs());
    if (ready < 0) {
      if (errno == EINTR) continue;
      writer_.Error(std::string("cannot wait for stdin: ") + strerror(errno));
      return;
    }
    if (ready == 0) continue;
    if ((p.revents & POLLNVAL) != 0) return;  // no stdin at all: as at end of input
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      writer_.Error(std::string("cannot read stdin: ") + strerror(errno));
      return;
    }
    if (n == 0) {
      if (!pending.empty()) RunLine(pending);  // a last line without its line end
      return;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos && !ShouldStop()) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      RunLine(line);
      PreviewTick();
    }
  }
}

// Goes through all engines even after a failure, so each one that could not be opened gets its own
// error line. Only a last status of "open failed" counts; an engine with any other status passes.
bool Host::EnginesOpened() {
  bool opened = true;
  for (int32_t i = 0; i < callbackEngines_; ++i) {
    if (state_.LastStatus(i) == ZELVO_STATUS_OPEN_FAILED) {
      writer_.Error("engine " + std::to_string(i) +
                    " could not be opened: is the device service (zelvo-devices serve, the "
                    "zelvo-devices user service) running?");
      opened = false;
    }
  }
  return opened;
}

void Host::ServeBus() {
  std::vector<pollfd> fds;
  while (!ShouldStop()) {
    fds.clear();
    service_->AddPollFds(&fds);
    int ready = poll(fds.data(), fds.size(), service_->WaitMs(WaitSliceMs()));
    if (ready < 0 && errno != EINTR) {
      writer_.Error(std::string("cannot wait for the bus: ") + strerror(errno));
      exitCode_ = 1;
      return;
    }
    if (ready < 0) fds.clear();  // a signal: nothing was found
    std::string error;
    if (!service_->Service(fds, &error)) {
      writer_.Error(error);
      exitCode_ = 1;
      return;
    }
  }
  service_->Flush();
}

// With no command source the host just prints events, and draws frames if asked to, until it is
// stopped.
void Host::WaitForStop() {
  while (!ShouldStop()) {
    PreviewTick();
    std::this_thread::sleep_for(std::chrono::milliseconds(WaitSliceMs()));
  }
}

std::string Host::RunLine(std::string_view line) {
  HostCommand command;
  std::string error;
  if (!ParseHostCommand(line, &command, &error)) {
    writer_.Error(error);
    return "error: " + error + "\n";
  }
  if (std::holds_alternative<command::Status>(command)) {
    std::string text = state_.Describe(callbackEngines_);
    writer_.Report(text);
    return text;
  }
  commandError_.clear();
  Execute(command);
  if (!commandError_.empty()) return "error: " + commandError_ + "\n";
  return "ok\n";
}

// Prints each message but keeps only the first for the answer, so a command that fails twice is
// answered with the earlier cause.
void Host::Fail(std::string_view message) const {
  writer_.Error(message);
  if (commandError_.empty()) commandError_ = std::string(message);
}

// Reports a missing export by name and returns `present` unchanged, so callers can test and report
// in one expression.
bool Host::HasPreview(bool present, std::string_view name) const {
  if (!present) Fail("the engine library has no preview export " + std::string(name));
  return present;
}

void Host::Execute(const HostCommand& command) {
  const EngineExports& x = exports_;
  std::visit(Overloaded{
                 [](std::monostate) {},
                 [&](const command::Select& c) { x.ESelectPhone(c.engine, c.key.c_str()); },
                 [&](const command::Button& c) { x.ButtonEvent(c.engine, c.control, c.value); },
                 [&](const command::Focus& c) { x.EFocus(c.engine, c.x, c.y); },
                 [&](const command::Format& c) {
                   x.ESetVideoFormat(c.engine, c.index);
                   state_.Format(c.engine, c.index);
                 },
                 [&](const command::Active& c) {
                   x.ESetActiveIdx(c.engine);
                   state_.Active(c.engine);
                 },
                 [&](const command::Blank& c) {
                   x.ESetBlank(c.blank);
                   state_.Blank(c.blank);
                 },
                 [&](const command::Refresh&) { x.ERefresh(); },
                 [&](const command::Allow& c) {
                   std::string keys = PhoneFilterText(c.keys);
                   x.ESetPhoneFilter(c.keys.empty() ? nullptr : keys.c_str());
                 },
                 [&](const command::Sleep& c) { Sleep(c.seconds); },
                 [&](const command::Quit&) { quit_ = true; },
                 [](const command::Status&) {},  // answered by RunLine
                 [&](const command::PreviewSize& c) {
                   if (!HasPreview(x.SetSize != nullptr, "SetSize")) return;
                   previewInUse_ = true;
                   writer_.PreviewResult("SetSize", x.SetSize(c.width, c.height));
                 },
                 [&](const command::PreviewAlpha& c) {
                   if (!HasPreview(x.SetAlpha != nullptr, "SetAlpha")) return;
                   previewInUse_ = true;
                   writer_.PreviewResult("SetAlpha", x.SetAlpha(c.useAlpha));
                 },
                 [&](const command::PreviewSamples& c) {
                   if (!HasPreview(x.SetNumDesiredSamples != nullptr, "SetNumDesiredSamples"))
                     return;
                   previewInUse_ = true;
                   writer_.PreviewResult("SetNumDesiredSamples", x.SetNumDesiredSamples(c.samples));
                 },
                 [&](const command::PreviewAdapter& c) {
                   if (!HasPreview(x.SetAdapter != nullptr, "SetAdapter")) return;
                   previewInUse_ = true;
                   writer_.PreviewResult("SetAdapter", x.SetAdapter(c.x, c.y));
                 },
                 [&](const command::PreviewRender& c) { RenderPreview(c.path); },
                 [&](const command::PreviewDestroy&) {
                   if (!HasPreview(x.Destroy != nullptr, "Destroy")) return;
                   x.Destroy();
                   previewInUse_ = false;
                   // The render loop starts afresh, with its SetSize.
                   previewSized_ = false;
                   surface_ = nullptr;
                   lastOutcome_.reset();
                   writer_.PreviewResult("Destroy", ZELVO_S_OK);
                 },
             },
             command);
}

void Host::RenderPreview(const std::string& path) {
  if (!HasPreview(exports_.GetBackBufferNoRef != nullptr, "GetBackBufferNoRef") ||
      !HasPreview(exports_.Render != nullptr, "Render")) {
    return;
  }
  previewInUse_ = true;
  PreviewSurface* surface = nullptr;
  ZelvoHResult backBuffer = exports_.GetBackBufferNoRef(&surface);
  if (backBuffer < 0) surface = nullptr;  // a failed hand-out hands out nothing
  std::optional<ZelvoHResult> render;
  std::string saved;
  if (surface != nullptr) {
    render = exports_.Render();
    if (!path.empty()) {
      std::string error;
      if (WritePpm(*surface, path, &error)) {
        saved = path;
      } else {
        Fail("preview render: " + error);
      }
    }
  } else if (!path.empty()) {
    Fail("preview render: no surface to save to " + path);
  }
  writer_.PreviewFrame(backBuffer, surface, render, saved);
}

void Host::Sleep(double seconds) {
  using Clock = std::chrono::steady_clock;
  // 1e9 seconds are 1e18 nanoseconds, below the 64-bit limit of about 9.2e18.
  seconds = std::min(seconds, 1e9);  // about 30 years; keeps the nanosecond count in range
  const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
  // The end time is fixed once, so slices that oversleep do not add up. A stop request ends the
  // sleep early.
  while (!ShouldStop()) {
    PreviewTick();
    Clock::duration left = until - Clock::now();
    if (left <= Clock::duration::zero()) return;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(left, std::chrono::milliseconds(WaitSliceMs())));
  }
}

void Host::PreviewTick() {
  if (!previewLoop_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < nextFrame_) return;
  PreviewFrame();
  // Advancing from the due time and not from now keeps the average rate even when single ticks
  // come late. If a tick comes 100 ms late, the next due time is still in the past and is moved to
  // one period after now.
  nextFrame_ += kFramePeriod;
  // A host that fell behind (a slow export, EOpen's pause) skips frames
  // instead of catching up in a burst.
  if (nextFrame_ < now) nextFrame_ = now + kFramePeriod;
}

// Draws one frame and prints a line only when the outcome differs from the last one, so a steady
// picture does not fill the output 60 times a second.
void Host::PreviewFrame() {
  // The size is set once, before the first back buffer is asked for, and again after a destroy
  // command.
  if (!previewSized_) {
    writer_.PreviewResult("SetSize",
                          exports_.SetSize(options_.previewWidth, options_.previewHeight));
    previewSized_ = true;
    previewInUse_ = true;
  }
  PreviewSurface* surface = nullptr;
  FrameOutcome outcome;
  outcome.backBuffer = exports_.GetBackBufferNoRef(&surface);
  if (outcome.backBuffer < 0) surface = nullptr;  // a failed hand-out hands out nothing
  if (surface != nullptr) {
    outcome.surface = true;
    outcome.width = surface->width;
    outcome.height = surface->height;
    outcome.format = surface->format;
    outcome.render = exports_.Render();
  }
  // Remembered for SavePreview, and null again as soon as a frame gets no surface. The pointer is
  // replaced on each frame.
  surface_ = surface;
  // Counts attempts, including frames without a surface.
  ++frames_;
  // lastOutcome_ starts empty and an empty optional differs from any value, so the first frame is
  // printed.
  if (lastOutcome_ != outcome) {
    writer_.PreviewFrame(outcome.backBuffer, surface, outcome.render, "");
    lastOutcome_ = outcome;
  }
}

// Writes the --preview picture at the end of the run. It draws one more frame regardless of the
// pace, so there is one even if the host stopped before its first tick, and that frame is included
// in the count printed.
void Host::SavePreview() {
  if (!previewLoop_) return;
  PreviewFrame();  // the newest picture, on the surface as it is now
  const std::string& path = options_.previewPath;
  // That last frame may have failed although earlier ones worked; no older picture is used in its
  // place.
  if (surface_ == nullptr) {
    writer_.Error("preview: no surface to write to " + path);
    exitCode_ = 1;
    return;
  }
  std::string error;
  if (!WritePng(*surface_, path, &error)) {
    writer_.Error("preview: " + error);
    exitCode_ = 1;
    return;
  }
  writer_.PreviewSaved(path, *surface_, frames_);
}

void Host::Shutdown() {
  // The preview goes first: it reads pictures that the engines produce.
  SavePreview();
  previewLoop_ = false;
  if (previewInUse_ && exports_.Destroy != nullptr) exports_.Destroy();
  previewInUse_ = false;
  if (service_ != nullptr) service_->EndPreviews();
  if (service_ != nullptr) platform::NotifyServiceManager("STOPPING=1");
  for (int32_t i = callbackEngines_ - 1; i >= 0; --i) {
    exports_.EUninitialize(static_cast<uint32_t>(i));
    state_.Uninitialised(i);
    if (service_ != nullptr) writer_.Uninitialised(i);
  }
  writer_.Stopped();
  gWriter.store(nullptr, std::memory_order_release);
  gState.store(nullptr, std::memory_order_release);
  gEvents.store(nullptr, std::memory_order_release);
}

}  // namespace zelvo::host

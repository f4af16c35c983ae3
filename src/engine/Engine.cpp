#include "engine/Engine.h"

#include <cmath>
#include <system_error>

#include "discovery/AdbBridge.h"
#include "discovery/DnsSdBrowser.h"
#include "discovery/UsbmuxWatcher.h"
#include "engine/EngineRegistry.h"
#include "engine/PhoneFilter.h"
#include "engine/PhoneList.h"
#include "link/Commands.h"
#include "link/WireFormat.h"
#include "platform/AddressChangeNotifier.h"
#include "platform/Clock.h"
#include "platform/DnsSdLibrary.h"
#include "trail/ErrorTrail.h"

namespace zelvo::engine {
namespace {

// With kPollMs this gives 20 x 100 ms = 2 s before the worker handles its first event; events
// queued meanwhile wait in the queue.
constexpr int kWarmUpSteps = 20;
constexpr int kPollMs = 100;
// An empty queue costs kPollMs per step, so an idle pass takes about 10 x 100 ms = 1 s. The
// address and mode checks come round at that pace.
constexpr int kStepsPerPass = 10;
constexpr double kRecheckDelay = 1.0;
// Frame rates this close count as the same mode: 29.97 against 30 sends no new request, 25 against
// 30 does.
constexpr float kModeFpsTolerance = 0.5f;
// The shortest time between two phone lists of one engine.
constexpr double kListPublishGap = 0.25;

link::PhoneDirectory& Directory() {
  return link::PhoneDirectory::Instance();
}

// Without an output 640 x 480 at 30 stands in, so a mode can be chosen before Open has made one.
WantedFormat Wanted(output::VirtualCameraOutput* out) {
  if (out == nullptr) return {640, 480, 30.0f};
  output::CameraFormat f = out->CurrentFormat();
  return {f.width, f.height, f.fps};
}

}  // namespace

Engine::Engine(int32_t index, ZelvoStatusCallback status) : link::PhoneLink(index), index_(index) {
  callbacks_.status.store(status, std::memory_order_release);
  for (media::PictureSlot& slot : pictures_.slot) {
    slot.picture.reset(av_frame_alloc());
    if (!slot.picture) trail::Record(trail::site::kNoPictureFrame);
  }
  EngineRegistry::Instance().Enter(index_, this);
  if (index_ == 0) {
    // On the host's thread inside EInitialize, not at library load (setenv).
    platform::dnssd::OpenLibrary();
    dnsSdBrowser_ = std::make_unique<discovery::DnsSdBrowser>();
    adbBridge_ = std::make_unique<discovery::AdbBridge>(this);
    usbmuxWatcher_ = std::make_unique<discovery::UsbmuxWatcher>();
    addressChanges_ = platform::CreateAddressChangeNotifier();
    if (addressChanges_->Register() != 0) trail::Record(trail::site::kAddressWatchRefused);
    // Last: the watcher's first reports call this engine's own operations.
    usbmuxWatcher_->Start(this);
    adbBridge_->Start();
  }
}

Engine::~Engine() {
  ClearCallbacks();
  // A callback under way returns before the engine goes down; none follows.
  hostCalls_.Close();
  Stop();
  EngineRegistry::Instance().Leave(index_);
  Stop();
  if (output_) output_->Close();
  producer_.reset();
  output_.reset();
  addressChanges_.reset();
  adbBridge_.reset();
  usbmuxWatcher_.reset();
  dnsSdBrowser_.reset();
}

// Status is cleared separately because SetCallbacks does not carry it: it comes from the
// constructor and stays in place when the host sets the others.
void Engine::ClearCallbacks() {
  SetCallbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  callbacks_.status.store(nullptr, std::memory_order_release);
}

void Engine::SetCallbacks(ZelvoStateCallback state, ZelvoVideoSizeCallback videoSize,
                          ZelvoPhoneListCallback phoneList, ZelvoUiRelayACallback relayA,
                          ZelvoUiRelayBCallback relayB, ZelvoUiRelayCCallback relayC,
                          ZelvoUiRelayDCallback relayD) {
  callbacks_.state.store(state, std::memory_order_release);
  callbacks_.videoSize.store(videoSize, std::memory_order_release);
  callbacks_.phoneList.store(phoneList, std::memory_order_release);
  callbacks_.relayA.store(relayA, std::memory_order_release);
  callbacks_.relayB.store(relayB, std::memory_order_release);
  callbacks_.relayC.store(relayC, std::memory_order_release);
  callbacks_.relayD.store(relayD, std::memory_order_release);
  if (phoneList == nullptr) return;
  {
    // The host has just started listening: its first list need not wait.
    std::lock_guard<std::mutex> lock(listLock_);
    listPublishedAt_ = -1e9;
  }
  // An engine whose phone streams over USB refreshes only when the
  // directory changes: this refresh brings the host its list soon.
  if (Opened()) QueueEvent({EngineEvent::kRecheck, {}});
}

bool Engine::Open() {
  output_ = std::make_unique<output::VirtualCameraOutput>(index_, this);
  if (!output_->Open()) {
    Stop();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(modeLock_);
    for (int i = 0; i < output_->InitialFormatCount() && i < 100; ++i) {
      const auto& f = output_->InitialFormatEntry(i);
      phoneModes_.push_back(
          {static_cast<uint32_t>(f.width), static_cast<uint32_t>(f.height), f.fps});
    }
  }
  producer_ = std::make_unique<output::FrameProducer>(*output_, pictures_);
  decoder_ = std::make_unique<media::VideoDecoder>(pictures_, *this);
  if (discovery::DnsSdBrowser* browser = Browser()) browser->Restart(this);
  if (discovery::UsbmuxWatcher* watcher = Watcher()) watcher->SetSinkAndAnnounce(this);
  running_.store(true, std::memory_order_release);
  try {
    warmedUp_.store(false, std::memory_order_release);
    worker_ = std::thread(&Engine::WorkerMain, this);
  } catch (const std::system_error&) {
    // No thread to be had: the engine stays stopped and the open fails.
    running_.store(false, std::memory_order_release);
    Stop();
    return false;
  }
  // From here on directory changes reach this engine (until Stop).
  opened_.store(true, std::memory_order_release);
  return true;
}

void Engine::Stop() {
  opened_.store(false, std::memory_order_release);
  running_.store(false, std::memory_order_release);
  if (worker_.joinable()) worker_.join();
  ClearActiveTransport();
  if (discovery::DnsSdBrowser* browser = Browser()) browser->Restart(nullptr);
  if (discovery::UsbmuxWatcher* watcher = Watcher()) watcher->SetSinkAndAnnounce(nullptr);
  // The usbmuxd transport goes too: its receive thread feeds the decoder
  // that is destroyed below. The phone is let go of (Idle) for the others.
  {
    std::lock_guard<std::mutex> lock(Directory().Lock());
    SetCurrentPhoneId({});
  }
  DropLink({});
  // Every engine that stops empties the directory for all, except the
  // phones that discovery would not report again: those on USB routes (the
  // bridges report a device once) and those another engine is linked to.
  // Network announcements bring the others back.
  Directory().ClearUnconfirmed();
  decoder_.reset();
}

// The flag is tested before the sleep, so a stop during it is noticed at the caller's next test,
// up to ms later. False means the sleep was skipped.
bool Engine::SleepWhileRunning(int ms) {
  if (!running_.load(std::memory_order_acquire)) return false;
  platform::SleepMs(ms);
  return true;
}

// Does not wait; on an empty queue it returns false and leaves *event as it was.
bool Engine::PopEvent(EngineEvent* event) {
  std::lock_guard<std::mutex> lock(queueLock_);
  if (events_.empty()) return false;
  *event = events_.front();
  events_.pop_front();
  return true;
}

// Appends without merging or waking the worker, which may notice it one poll later. Refresh and
// SelectByKey call this with the directory lock held, so nothing may take that lock while holding
// queueLock_.
void Engine::QueueEvent(const EngineEvent& event) {
  std::lock_guard<std::mutex> lock(queueLock_);
  events_.push_back(event);
}

size_t Engine::QueuedEvents() const {
  std::lock_guard<std::mutex> lock(queueLock_);
  return events_.size();
}

uint64_t Engine::VideoPacketsTaken() const {
  return decoder_ ? decoder_->Taken() : 0;
}

void Engine::WorkerMain() {
  for (int i = 0; i < kWarmUpSteps; ++i) {
    if (!SleepWhileRunning(kPollMs)) return;
  }
  warmedUp_.store(true, std::memory_order_release);
  double mark = 0.0;  // 0: no Recheck pending
  while (running_.load(std::memory_order_acquire)) {
    for (int step = 0; step < kStepsPerPass; ++step) {
      if (!running_.load(std::memory_order_acquire)) break;
      EngineEvent event;
      if (!PopEvent(&event)) {
        platform::SleepMs(kPollMs);
      } else if (event.kind == EngineEvent::kConnect) {
        HandleConnect(event);
      } else if (event.kind == EngineEvent::kRecheck) {
        mark = platform::MonotonicSeconds();
      }
      if (mark != 0.0 && platform::MonotonicSeconds() - mark > kRecheckDelay) {
        mark = 0.0;
        Refresh();
      }
      PublishWaitingList();
    }
    if (index_ == 0) {
      CheckAddressChange();
      Directory().ForgetStale(platform::MonotonicSeconds(), [this] { DirectoryChanged(); });
    }
    if (VideoFormatIndex() != 0) {
      for (int i = 0; i < 10; ++i) {
        if (!SleepWhileRunning(kPollMs)) return;
      }
    } else if (ActiveTransport()) {
      VideoMode m = ChooseMode();
      VideoMode now = CurrentMode();
      if (m.width != now.width || m.height != now.height ||
          std::fabs(m.fps - now.fps) > kModeFpsTolerance) {
        {
          std::lock_guard<std::mutex> lock(modeLock_);
          currentMode_ = m;
        }
        if (ActiveTransport()) SendFormatRequest(m);
      }
    }
  }
}

void Engine::CheckAddressChange() {
  if (!addressChanges_ || !addressChanges_->IsSignalled()) return;
  addressChanges_->Reset();
  addressChanges_->Register();
  if (discovery::DnsSdBrowser* browser = Browser()) browser->Restart(this);
  if (discovery::UsbmuxWatcher* watcher = Watcher()) watcher->SetSinkAndAnnounce(this);
}

void Engine::HandleConnect(const EngineEvent& event) {
  const link::PhoneId& id = event.id;
  bool move = event.reason == EngineEvent::kMoveToUsb;
  if (move) moveQueued_.store(false, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(Directory().Lock());
    if (event.reason != EngineEvent::kChosen) {
      // A claim another engine has taken over since, or a move of a link
      // that has ended or already runs over USB: nothing to do.
      if (!(CurrentPhoneId() == id)) return;
      if (move && LinkIsUsb()) return;
    }
    // Held from here on while connecting, so that no refresh on another
    // thread (the new link's first message raises one) picks it meanwhile.
    SetCurrentPhoneId(id);
  }
  // Whoever else holds this phone lets go of it, quietly.
  EngineRegistry::Instance().ForEach(true, [&](int, Engine& other) {
    if (&other != this) other.LetGo(id);
  });
  DropLink({});
  claimedItself_.store(event.reason == EngineEvent::kClaimed, std::memory_order_release);
  bool connected = ConnectToPhone(id, move);
  bool mine;
  {
    std::lock_guard<std::mutex> lock(Directory().Lock());
    mine = CurrentPhoneId() == id;
    if (!connected && mine) SetCurrentPhoneId({});
  }
  if (connected && !mine) {
    // Another engine took the phone over while this one connected.
    DropLink(id);
  } else if (!connected) {
    QueueEvent({EngineEvent::kRecheck, {}});
  }
}

// Queues no Recheck, so the engine stays without a phone until something else causes a Refresh.
void Engine::Disconnect() {
  {
    std::lock_guard<std::mutex> lock(Directory().Lock());
    SetCurrentPhoneId({});
  }
  DropLink({});
}

// Called by another engine's HandleConnect. Test and clearing share one lock, so a claim that has
// moved to a different phone is left alone, and the lock is released before DropLink takes it
// again.
void Engine::LetGo(const link::PhoneId& id) {
  {
    std::lock_guard<std::mutex> lock(Directory().Lock());
    if (!(CurrentPhoneId() == id)) return;
    SetCurrentPhoneId({});
  }
  DropLink(id);
}

// An empty id drops whatever link there is; a given one spares a link to another phone. The three
// locks are taken one after another, never nested, so callers must not hold the directory lock.
void Engine::DropLink(const link::PhoneId& only) {
  link::PhoneId released;
  {
    std::lock_guard<std::mutex> lock(linkLock_);
    link::PhoneId tcp = DestroyTcpTransport(only);
    if (!tcp.IsZero()) released = tcp;
    link::PhoneId usb = DestroyUsbmuxTransport(only);
    if (!usb.IsZero()) released = usb;
  }
  {
    // Without a live link the camera shows the idle screen again; a hello
    // that makes a new link live meanwhile is not undone (see OnHello).
    std::lock_guard<std::mutex> lock(streamingLock_);
    if (!ActiveTransport() && output_) output_->streaming.store(false, std::memory_order_release);
  }
  if (released.IsZero()) return;
  std::lock_guard<std::mutex> lock(Directory().Lock());
  // Back to Idle, one of the two states Refresh lists. The entry may have left the directory
  // meanwhile, hence the test.
  if (link::PhoneEntry* e = Directory().Find(released)) e->state = link::PhoneState::Idle;
}

// Refreshes on the calling thread, which must not hold the directory lock, as Refresh takes it.
void Engine::DirectoryChanged() {
  EngineRegistry::Instance().ForEach(false, [](int, Engine& e) { e.Refresh(); });
}

// Makes the transport inactive without destroying it; the next DropLink does that, for instance
// when HandleConnect takes up another phone. With the claim cleared, the Recheck leads Refresh to
// pick again.
void Engine::LinkLost(bool failed) {
  ClearActiveTransport();
  {
    std::lock_guard<std::mutex> lock(Directory().Lock());
    SetCurrentPhoneId({});
  }
  if (output_) output_->streaming.store(false, std::memory_order_release);
  OnIdle(failed);
  QueueEvent({EngineEvent::kRecheck, {}});
}

void Engine::Refresh() {
  // An engine that is not open claims nothing and tells nothing.
  if (!Opened()) return;
  std::vector<PhoneListItem> list;
  uint64_t serial;
  {
    // The engine's own phone is read under the directory lock, where every
    // claim is made: two refreshes at once cannot both claim.
    std::unique_lock<std::mutex> lock(Directory().Lock());
    link::PhoneId mine = CurrentPhoneId();
    if (mine.IsZero()) {
      if (const link::PhoneEntry* p = Pick(index_, Directory().Entries())) {
        // Claimed at once, before the Connect is handled.
        SetCurrentPhoneId(p->id);
        QueueEvent({EngineEvent::kConnect, p->id, EngineEvent::kClaimed});
        return;
      }
      lock.unlock();
      DropWaitingList();
      OnIdle(false);
      QueueEvent({EngineEvent::kRecheck, {}});
      return;
    }
    if (claimedItself_.load(std::memory_order_acquire) && !LinkSaidHello()) {
      // A link this engine made by itself that has not shown a phone yet
      // gives way to a phone that ranks above it: a peer that is slow to
      // say hello, or never does, does not keep a better phone waiting.
      const link::PhoneEntry* own = Directory().Find(mine);
      if (own != nullptr && own->InUse()) {
        const link::PhoneEntry* p = Pick(index_, Directory().Entries());
        if (p != nullptr && RanksAbove(*p, *own)) {
          SetCurrentPhoneId(p->id);
          QueueEvent({EngineEvent::kConnect, p->id, EngineEvent::kClaimed});
          return;
        }
      }
    }
    serial = ++listSerial_;
    for (const link::PhoneEntry& e : Directory().Entries()) {
      if (e.id == mine && e.state == link::PhoneState::Live) {
        PhoneListItem item{e.id.Key(), e.name, 1};
        if (e.kind == 2) {
          item.name += LinkIsUsb() ? " [USB]" : " [WiFi]";
          if (!LinkIsUsb()) {
            // Over Wi-Fi: move to USB as soon as the phone is reachable there.
            // One move at a time: every directory change refreshes.
            if (e.usbLink) {
              if (!moveQueued_.exchange(true, std::memory_order_acq_rel)) {
                QueueEvent({EngineEvent::kConnect, e.id, EngineEvent::kMoveToUsb});
              }
            } else {
              QueueEvent({EngineEvent::kRecheck, {}});
            }
          }
        }
        list.push_back(std::move(item));
        OnStreaming();
      } else if (e.state == link::PhoneState::Idle || e.state == link::PhoneState::Live) {
        list.push_back({e.id.Key(), e.name, 0});
      }
    }
  }
  PublishPhoneList(list, serial);
}

void Engine::PublishPhoneList(const std::vector<PhoneListItem>& list, uint64_t serial) {
  std::lock_guard<std::mutex> lock(listLock_);
  // A newer list has gone out (or waits) already.
  if (serial < publishedSerial_) return;
  publishedSerial_ = serial;
  double now = platform::MonotonicSeconds();
  if (now - listPublishedAt_ < kListPublishGap) {
    waitingList_ = list;
    listWaiting_ = true;
    return;
  }
  listWaiting_ = false;
  waitingList_.clear();
  listPublishedAt_ = now;
  OnPhoneList(list);
}

void Engine::PublishWaitingList() {
  std::lock_guard<std::mutex> lock(listLock_);
  if (!listWaiting_ || platform::MonotonicSeconds() - listPublishedAt_ < kListPublishGap) return;
  std::vector<PhoneListItem> list = std::move(waitingList_);
  waitingList_.clear();
  listWaiting_ = false;
  listPublishedAt_ = platform::MonotonicSeconds();
  OnPhoneList(list);
}

void Engine::DropWaitingList() {
  std::lock_guard<std::mutex> lock(listLock_);
  listWaiting_ = false;
  waitingList_.clear();
}

void Engine::SelectByKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(Directory().Lock());
  for (const link::PhoneEntry& e : Directory().Entries()) {
    if (PickableKind(e.kind) && e.id.Key() == key) {
      PhoneFilter::Instance().Chosen(e.id);
      QueueEvent({EngineEvent::kConnect, e.id});
      return;
    }
  }
}

// PhoneModes takes and releases modeLock_, so callers must not hold it here; they lock it
// afterwards to store the result.
VideoMode Engine::ChooseMode() {
  std::vector<VideoMode> modes = PhoneModes();
  return engine::ChooseMode(VideoFormatIndex(), modes, Wanted(output_.get()));
}

link::PhoneId Engine::CurrentPhoneId() const {
  std::lock_guard<std::mutex> lock(idLock_);
  return currentPhoneId_;
}

// idLock_ protects the copy alone. Whoever decides on the current id before setting it needs the
// directory lock around both steps.
void Engine::SetCurrentPhoneId(const link::PhoneId& id) {
  std::lock_guard<std::mutex> lock(idLock_);
  currentPhoneId_ = id;
}

VideoMode Engine::CurrentMode() const {
  std::lock_guard<std::mutex> lock(modeLock_);
  return currentMode_;
}

std::vector<VideoMode> Engine::PhoneModes() const {
  std::lock_guard<std::mutex> lock(modeLock_);
  return phoneModes_;
}

void Engine::SendFormatRequest(const VideoMode& mode) {
  auto m = link::BuildFormatRequest(mode.width, mode.height, mode.fps);
  if (!SendToPhone(m.data(), static_cast<int32_t>(m.size())))
    trail::Record(trail::site::kFormatRequestNotSent);
}

void Engine::OnHello(link::Transport& transport, const uint8_t* message, int32_t length) {
  // A hello of a transport this engine has let go of meanwhile changes nothing.
  if (!SetActiveTransport(transport)) return;
  PhoneFilter::Instance().Linked(transport.Id());
  std::vector<VideoMode> modes = ModesFromHello(message, length);
  {
    std::lock_guard<std::mutex> lock(modeLock_);
    phoneModes_ = modes;
  }
  if (output_) {
    // Before the streaming flag is set: the camera offers these from then on.
    std::vector<output::OfferedMode> offered;
    for (const VideoMode& m : CameraModes(modes)) offered.push_back({m.width, m.height, m.fps});
    output_->SetOfferedModes(std::move(offered));
  }
  OnModesChanged();
  VideoMode m = ChooseMode();
  {
    std::lock_guard<std::mutex> lock(modeLock_);
    currentMode_ = m;
  }
  if (ActiveTransport()) SendFormatRequest(m);
  std::lock_guard<std::mutex> lock(streamingLock_);
  if (output_ && ActiveTransport().get() == &transport) {
    output_->streaming.store(true, std::memory_order_release);
  }
}

void Engine::SetVideoFormat(int32_t formatIndex) {
  // Stored before ChooseMode, which reads it. Without a link nothing is sent, and the next hello
  // applies the index.
  videoFormatIndex_.store(formatIndex, std::memory_order_release);
  VideoMode m = ChooseMode();
  {
    std::lock_guard<std::mutex> lock(modeLock_);
    currentMode_ = m;
  }
  if (ActiveTransport()) SendFormatRequest(m);
}

void Engine::SendButton(int32_t control, int32_t value) {
  // When no message can be built for this control and value, nothing is sent.
  if (auto m = link::ButtonControl(control, value)) {
    SendToPhone(m->data(), static_cast<int32_t>(m->size()));
  }
}

void Engine::SendFocus(float x, float y) {
  auto m = link::BuildFocus(x, y);
  SendToPhone(m.data(), static_cast<int32_t>(m.size()));
}

void Engine::ControlValueChanged(int32_t value) {
  auto m = link::BuildControlInt(4, value);
  SendToPhone(m.data(), static_cast<int32_t>(m.size()));
}

void Engine::ControlSwitchChanged(bool value) {
  auto m = link::BuildControlInt(2, value ? 1 : 0);
  SendToPhone(m.data(), static_cast<int32_t>(m.size()));
}

void Engine::OnControl(int32_t control, int32_t value) {
  switch (control) {
    case 5:
      OnControl5(value);
      break;
    case 10:
      OnControl10(value);
      break;
    case 1:
      OnControl1(value);
      break;
    case 2:
      OnControl2(value);
      break;
    case 3:
      OnControl3(value);
      break;
    case 4:
      OnControl4(value);
      break;
    case 11:
      OnControl11(value);
      break;
    // Unknown control numbers from the phone are ignored.
    default:
      break;
  }
}

// Reads four values at offsets 4, 8, 12 and 16, so the message must hold at least 16 + 4 = 20
// bytes; the same goes for the three below.
void Engine::OnUiRelayA(const uint8_t* m) {
  OnUiRelayA(link::GetI32(m + 4), link::GetI32(m + 8), link::GetI32(m + 12), link::GetI32(m + 16));
}
void Engine::OnUiRelayB(const uint8_t* m) {
  // The fourth value is an integer here, unlike in relay C, where all four are floats.
  OnUiRelayB(link::GetF32(m + 4), link::GetF32(m + 8), link::GetF32(m + 12), link::GetI32(m + 16));
}
void Engine::OnUiRelayC(const uint8_t* m) {
  OnUiRelayC(link::GetF32(m + 4), link::GetF32(m + 8), link::GetF32(m + 12), link::GetF32(m + 16));
}
void Engine::OnUiRelayD(const uint8_t* m) {
  OnUiRelayD(link::GetI32(m + 4), link::GetI32(m + 8), link::GetI32(m + 12), link::GetI32(m + 16));
}

void Engine::OnVideo(const uint8_t* data, int32_t length, float stamp) {
  // There is no decoder before Open or after Stop; video arriving then is dropped.
  if (decoder_) decoder_->SubmitVideo(data, length, stamp);
}

void Engine::OnPictureDecoded() {
  if (!producer_) return;
  // Every picture taken is acknowledged, also one the camera missed.
  output::FrameProducer::Taken t =
      producer_->Produce(isActive.load(std::memory_order_acquire), [this](float stamp) {
        // The acknowledgement returns the picture's own stamp to the phone.
        auto ack = link::BuildFrameAck(stamp);
        SendToPhone(ack.data(), static_cast<int32_t>(ack.size()));
      });
  if (!t.taken) return;
  OnVideoSize(t.width, t.height);
}

void Engine::OnAudioSamples(const int16_t* samples, int32_t bytes) {
  if (output_) output_->WriteAudio(samples, bytes);
}

void Engine::OnPhoneList(const std::vector<PhoneListItem>& items) {
  if (items.empty() || callbacks_.phoneList.load(std::memory_order_acquire) == nullptr) return;
  HostCall c;
  c.kind = HostCall::Kind::kPhoneList;
  // Copied, because publishedList_ can change as soon as the caller releases listLock_. An empty
  // list is not sent at all.
  c.list = items;
  hostCalls_.Push(std::move(c));
}

void Engine::RaiseStatus(int32_t code) {
  if (callbacks_.status.load(std::memory_order_acquire) == nullptr) return;
  HostCall c;
  c.kind = HostCall::Kind::kStatus;
  c.ints[0] = code;
  hostCalls_.Push(std::move(c));
}

void Engine::OnStreaming() {
  RaiseStatus(ZELVO_STATUS_STREAMING);
}

// The flag is ignored: a failed link and a plain idle engine give the host the same status.
void Engine::OnIdle(bool) {
  RaiseStatus(ZELVO_STATUS_IDLE);
}

void Engine::OnVideoSize(int32_t width, int32_t height) {
  // The size is remembered only when a callback is set. A host that sets one while 1280 x 720 is
  // already running is therefore told that size with the next picture.
  if (callbacks_.videoSize.load(std::memory_order_acquire) == nullptr ||
      (width == lastWidth_ && height == lastHeight_)) {
    return;
  }
  lastWidth_ = width;
  lastHeight_ = height;
  HostCall c;
  c.kind = HostCall::Kind::kVideoSize;
  c.ints[0] = width;
  c.ints[1] = height;
  hostCalls_.Push(std::move(c));
}

void Engine::State(int32_t control, int32_t value) {
  if (callbacks_.state.load(std::memory_order_acquire) == nullptr) return;
  HostCall c;
  c.kind = HostCall::Kind::kState;
  c.ints[0] = control;
  c.ints[1] = value;
  hostCalls_.Push(std::move(c));
}

// Both arrays are copied whatever the kind; the values a relay does not use arrive as zeros.
void Engine::RaiseRelay(HostCall::Kind kind, bool set, const int32_t (&ints)[4],
                        const float (&floats)[4]) {
  if (!set) return;
  HostCall c;
  c.kind = kind;
  std::copy(std::begin(ints), std::end(ints), c.ints);
  std::copy(std::begin(floats), std::end(floats), c.floats);
  hostCalls_.Push(std::move(c));
}

void Engine::OnUiRelayA(int32_t a, int32_t b, int32_t c, int32_t d) {
  RaiseRelay(HostCall::Kind::kRelayA, callbacks_.relayA.load(std::memory_order_acquire) != nullptr,
             {a, b, c, d}, {});
}
void Engine::OnUiRelayB(float a, float b, float c, int32_t d) {
  // Values keep their argument positions: d goes to ints[3] and floats[3] stays 0, so whoever
  // unpacks the call must read d from the fourth integer.
  RaiseRelay(HostCall::Kind::kRelayB, callbacks_.relayB.load(std::memory_order_acquire) != nullptr,
             {0, 0, 0, d}, {a, b, c, 0});
}
void Engine::OnUiRelayC(float a, float b, float c, float d) {
  RaiseRelay(HostCall::Kind::kRelayC, callbacks_.relayC.load(std::memory_order_acquire) != nullptr,
             {}, {a, b, c, d});
}
void Engine::OnUiRelayD(int32_t a, int32_t b, int32_t c, int32_t d) {
  RaiseRelay(HostCall::Kind::kRelayD, callbacks_.relayD.load(std::memory_order_acquire) != nullptr,
             {a, b, c, d}, {});
}

}  // namespace zelvo::engine

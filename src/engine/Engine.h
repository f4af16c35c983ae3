// One engine: serves one virtual camera (index 0..3). It owns the link to at
// most one phone, the camera output, and a worker thread that serialises the
// engine's decisions: which phone to connect to, when to look again, and
// which video mode to ask the phone for. Engine 0 also owns discovery and
// watches the computer's network addresses.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/HostCallbackQueue.h"
#include "engine/UiNotifier.h"
#include "engine/VideoModes.h"
#include "link/PhoneLink.h"
#include "media/FrameSink.h"
#include "media/PictureSlots.h"
#include "media/VideoDecoder.h"
#include "output/DriverControlSink.h"
#include "output/FrameProducer.h"
#include "output/VirtualCameraOutput.h"
#include "zelvo/engine.h"

namespace zelvo::discovery {
class AdbBridge;
class DnsSdBrowser;
class UsbmuxWatcher;
}  // namespace zelvo::discovery
namespace zelvo::platform {
class AddressChangeNotifier;
}

namespace zelvo::engine {

struct EngineEvent {
  enum Kind : int32_t { kConnect = 0, kRecheck = 1 };
  // Why a Connect was queued. A claim made by Refresh and the move of the
  // engine's own link to USB are acted on only while the engine still holds
  // the phone when the worker takes them; the host's choice always is.
  enum Reason : int32_t { kChosen = 0, kClaimed = 1, kMoveToUsb = 2 };
  int32_t kind = kRecheck;
  link::PhoneId id;
  int32_t reason = kChosen;
};

class Engine : public link::PhoneLink,
               public media::FrameSink,
               public output::DriverControlSink,
               public UiNotifier {
 public:
  // Host thread (EInitialize). `status` serves all engines.
  Engine(int32_t index, ZelvoStatusCallback status);
  // Host thread (EUninitialize); never from an engine callback.
  ~Engine() override;

  // Host thread (EOpen). True when the camera output is open and the worker runs.
  bool Open();
  // Host thread (failed Open, destruction). May run more than once.
  void Stop();
  // Worker of this or another engine: lets go of the phone and its transports.
  void Disconnect();
  // Worker of another engine taking `id` over: lets go of it only if this
  // engine still holds it, and then ends only the transports made for it, so
  // a newer link of this engine to another phone is never touched.
  void LetGo(const link::PhoneId& id);
  // True from a successful Open until Stop: only an open engine claims
  // phones, raises status and counts in the claiming order (any thread).
  bool Opened() const { return opened_.load(std::memory_order_acquire); }
  // Any thread.
  void QueueEvent(const EngineEvent& event);
  // Worker, or any thread that changed the phone directory: claims a phone or
  // publishes the phone list and status.
  void Refresh();
  // Host thread (ESelectPhone).
  void SelectByKey(const std::string& key);
  // The mode to ask the phone for now (any thread).
  VideoMode ChooseMode();

  // Host thread: the seven SetCallback pointers. With a phone-list callback
  // set on an open engine, the next refresh publishes the list at once, and
  // one comes within about a second (a Recheck is queued).
  void SetCallbacks(ZelvoStateCallback state, ZelvoVideoSizeCallback videoSize,
                    ZelvoPhoneListCallback phoneList, ZelvoUiRelayACallback relayA,
                    ZelvoUiRelayBCallback relayB, ZelvoUiRelayCCallback relayC,
                    ZelvoUiRelayDCallback relayD);

  // Host thread: ButtonEvent, EFocus, ESetVideoFormat.
  void SendButton(int32_t control, int32_t value);
  void SendFocus(float x, float y);
  void SetVideoFormat(int32_t formatIndex);

  // Engine 0: the DNS-SD browser; null elsewhere.
  discovery::DnsSdBrowser* Browser() { return dnsSdBrowser_.get(); }
  // Engine 0: the usbmuxd watcher; null elsewhere.
  discovery::UsbmuxWatcher* Watcher() { return usbmuxWatcher_.get(); }

  // The camera output, from the first Open on (a failed one included); null before.
  output::VirtualCameraOutput* Output() { return output_.get(); }

  link::PhoneId CurrentPhoneId() const;
  // Caller holds the directory lock (see currentPhoneId_).
  void SetCurrentPhoneId(const link::PhoneId& id);
  int32_t VideoFormatIndex() const { return videoFormatIndex_.load(std::memory_order_acquire); }
  VideoMode CurrentMode() const;
  std::vector<VideoMode> PhoneModes() const;
  bool WorkerRunning() const { return worker_.joinable(); }
  // Any thread: true once the worker's warm-up is over and it takes events.
  bool WarmedUp() const { return warmedUp_.load(std::memory_order_acquire); }
  size_t QueuedEvents() const;
  // Video packets the decoder has taken out of its ring (tests); any thread
  // while the engine is open.
  uint64_t VideoPacketsTaken() const;
  // Any thread: waits until every callback raised so far has returned. False
  // at the time-out.
  bool WaitForCallbacks(int timeoutMs) { return hostCalls_.WaitUntilIdle(timeoutMs); }
  // Callbacks dropped or replaced because the host fell behind.
  uint64_t DroppedCallbacks() const { return hostCalls_.Dropped(); }

  // Set by ESetActiveIdx (host thread), read by the decoder thread.
  std::atomic<bool> isActive{false};

  // PhoneLink hooks.
  void DirectoryChanged() override;
  void LinkLost(bool failed) override;
  void OnHello(link::Transport& transport, const uint8_t* message, int32_t length) override;
  void OnControl(int32_t control, int32_t value) override;
  void OnUiRelayA(const uint8_t* message) override;
  void OnUiRelayB(const uint8_t* message) override;
  void OnUiRelayC(const uint8_t* message) override;
  void OnUiRelayD(const uint8_t* message) override;
  void OnAudioSamples(const int16_t* samples, int32_t bytes) override;

  // Receive thread: the video payload goes to the decoder.
  void OnVideo(const uint8_t* data, int32_t length, float stamp) override;
  // FrameSink: decoder thread.
  void OnPictureDecoded() override;

  // DriverControlSink: frame pump thread.
  void ControlValueChanged(int32_t value) override;
  void ControlSwitchChanged(bool value) override;

  // UiNotifier: raise the host's callbacks.
  void OnPhoneList(const std::vector<PhoneListItem>& items) override;
  void OnStreaming() override;
  void OnIdle(bool failed) override;
  void OnModesChanged() override {}
  void OnVideoSize(int32_t width, int32_t height) override;
  void OnControl5(int32_t value) override { State(5, value); }
  void OnControl10(int32_t value) override { State(10, value); }
  void OnControl1(int32_t) override {}
  void OnControl2(int32_t value) override { State(2, value); }
  void OnControl3(int32_t value) override { State(3, value); }
  void OnControl4(int32_t value) override { State(4, value); }
  void OnControl11(int32_t value) override { State(11, value); }
  void OnUiRelayA(int32_t a, int32_t b, int32_t c, int32_t d) override;
  void OnUiRelayB(float a, float b, float c, int32_t d) override;
  void OnUiRelayC(float a, float b, float c, float d) override;
  void OnUiRelayD(int32_t a, int32_t b, int32_t c, int32_t d) override;

 private:
  void WorkerMain();
  // Worker: sleeps `ms` unless the engine stops first. False when it stopped.
  bool SleepWhileRunning(int ms);
  void HandleConnect(const EngineEvent& event);
  // Ends this engine's link: the transports (all, or only those made for
  // `only` when it is set), the active one, the camera's streaming flag; the
  // phone let go of is Idle again. Does not change currentPhoneId_.
  void DropLink(const link::PhoneId& only);
  // Worker (engine 0): restarts discovery after an address change.
  void CheckAddressChange();
  // Raises the phone-list callbacks for `list` unless a list built after it
  // (`serial`) has been handled already; any thread that refreshes. Every
  // refresh publishes, but no sooner than kListPublishGap after the last
  // list: one that comes sooner waits for the worker, which publishes the
  // newest then (PublishWaitingList), so that a burst of directory changes
  // costs a few lists, not one each.
  void PublishPhoneList(const std::vector<PhoneListItem>& list, uint64_t serial);
  // Worker: publishes the list that waits, once its time has come.
  void PublishWaitingList();
  // The list that waits is no longer this engine's: it has no phone now.
  void DropWaitingList();
  // Sends the FormatRequest of `mode`; records "qc" 403 when it fails.
  void SendFormatRequest(const VideoMode& mode);
  void ClearCallbacks();
  // Any thread: queue the callback for the host when it is set now.
  void State(int32_t control, int32_t value);
  void RaiseStatus(int32_t code);
  void RaiseRelay(HostCall::Kind kind, bool set, const int32_t (&ints)[4],
                  const float (&floats)[4]);
  bool PopEvent(EngineEvent* event);

  const int32_t index_;
  HostCallbacks callbacks_;
  // Every callback but those of EOpen goes through here, raised on its
  // thread; closed (and its thread joined) first thing at destruction.
  HostCallbackQueue hostCalls_{index_, callbacks_};

  std::atomic<bool> running_{false};
  std::atomic<bool> opened_{false};    // see Opened(); written by the host thread
  std::thread worker_;                 // started by Open, joined by Stop (host thread)
  std::atomic<bool> warmedUp_{false};  // cleared by Open, set by the worker
  // A move to USB is queued and not yet taken by the worker: Refresh queues
  // no second one (refreshes come from every directory change).
  std::atomic<bool> moveQueued_{false};
  // The engine's phone was claimed by the engine itself, not chosen by the
  // host: until its hello a better phone may take its place. Worker writes.
  std::atomic<bool> claimedItself_{false};

  mutable std::mutex queueLock_;
  std::deque<EngineEvent> events_;  // guarded by queueLock_

  // Read under idLock_; written only with the directory lock held as well,
  // so that a claim decided under the directory lock (Refresh, Pick,
  // HandleConnect, LetGo) sees every engine's phone as it stays.
  mutable std::mutex idLock_;
  link::PhoneId currentPhoneId_;  // guarded by idLock_ (and the directory lock for writes)

  // Makes "is there an active transport" and the camera's streaming flag
  // change together (hello on a receive thread, DropLink on a worker).
  std::mutex streamingLock_;

  // Numbers each list as Refresh builds it; guarded by the directory lock.
  uint64_t listSerial_ = 0;
  // Held while a list is published or set aside, so lists reach the host in
  // the order they were built. Taken with no other lock held; the directory
  // lock may be taken inside it (a host's callback calling ESelectPhone),
  // never the other way round.
  std::mutex listLock_;
  uint64_t publishedSerial_ = 0;            // guarded by listLock_
  double listPublishedAt_ = -1e9;           // MonotonicSeconds; guarded by listLock_
  std::vector<PhoneListItem> waitingList_;  // guarded by listLock_
  bool listWaiting_ = false;                // guarded by listLock_

  std::atomic<int32_t> videoFormatIndex_{0};
  mutable std::mutex modeLock_;
  VideoMode currentMode_{};            // guarded by modeLock_
  std::vector<VideoMode> phoneModes_;  // guarded by modeLock_

  std::unique_ptr<output::VirtualCameraOutput> output_;  // made by Open (host thread)
  // The decoded pictures between the decoder and the producer; pictures made
  // at construction.
  media::PictureSlots pictures_;
  // Made by Open before any transport exists; the producer is used only on the
  // decoder thread, and the decoder is destroyed by Stop once no transport runs.
  std::unique_ptr<output::FrameProducer> producer_;
  std::unique_ptr<media::VideoDecoder> decoder_;
  std::unique_ptr<platform::AddressChangeNotifier> addressChanges_;  // engine 0 only
  // Engine 0 only: discovery, reporting into this engine's sinks. Made at
  // construction, destroyed at the end of the destructor's own steps.
  std::unique_ptr<discovery::DnsSdBrowser> dnsSdBrowser_;
  std::unique_ptr<discovery::AdbBridge> adbBridge_;
  std::unique_ptr<discovery::UsbmuxWatcher> usbmuxWatcher_;

  int32_t lastWidth_ = 0, lastHeight_ = 0;  // decoder thread: last reported video size
};

}  // namespace zelvo::engine

// The phone-link side of an engine: receives every transport's reports,
// dispatches the phone's messages to the engine's hooks, answers the opening
// exchange, implements the discovery sinks over the phone directory, and owns
// the engine's transports. The discovery components that report into the
// sinks (src/discovery/) belong to the engine above.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "link/PhoneDirectory.h"
#include "link/PhoneSinks.h"
#include "link/Transport.h"
#include "media/AudioDecoder.h"

namespace zelvo::link {

class PhoneLink : public LinkListener,
                  public NetworkPhoneSink,
                  public UsbmuxPhoneSink,
                  public AdbPhoneSink {
 public:
  // Constructing thread. Engine 0 also starts the socket library.
  explicit PhoneLink(int32_t engineIndex);
  ~PhoneLink() override;
  PhoneLink(const PhoneLink&) = delete;
  PhoneLink& operator=(const PhoneLink&) = delete;

  // LinkListener: the transport's receive thread.
  void FirstMessage(Transport& transport) override;
  void Failed(Transport& transport) override;
  void Ended(Transport& transport) override;
  void Message(Transport& transport, const uint8_t* message, int32_t length) override;

  // Hooks the engine implements; all on the transport's receive thread except
  // DirectoryChanged, which comes on whichever thread changed the directory.
  virtual void DirectoryChanged() {}
  virtual void LinkLost(bool failed) = 0;
  virtual void OnBasicHello(Transport&, const uint8_t*, int32_t) {}
  virtual void OnHello(Transport&, const uint8_t*, int32_t) {}
  virtual void OnControl(int32_t, int32_t) {}
  virtual void OnUiRelayA(const uint8_t*) {}
  virtual void OnUiRelayB(const uint8_t*) {}
  virtual void OnUiRelayC(const uint8_t*) {}
  virtual void OnUiRelayD(const uint8_t*) {}
  virtual void OnVideo(const uint8_t*, int32_t, float) {}
  virtual void OnAudioSamples(const int16_t*, int32_t) {}
  virtual void OnType09(const uint8_t*, int32_t) {}
  virtual void OnType05(const uint8_t*, int32_t) {}
  virtual void OnType0E(const uint8_t*, int32_t) {}

  // Sinks over the phone directory; discovery threads.
  void PhoneFound(const PhoneId& id, uint32_t kind, const std::string& name,
                  const platform::SocketAddress* address, uint16_t portNetworkOrder) override;
  bool PhoneStillPublished(const PhoneId& id) override;
  void DeviceFound(const PhoneId& id, uint32_t handle, bool overUsb,
                   const std::string& name) override;
  void DeviceRemoved(uint32_t handle) override;
  void PhoneForwarded(const PhoneId& id, uint32_t kind, const std::string& name,
                      uint16_t localPort) override;
  void PhoneLost(const PhoneId& id) override;

  // Worker thread: picks a route to the phone and starts a transport. True
  // when one was started and the directory entry is Claimed. With
  // `preferUsb` (moving a Wi-Fi link to USB) a USB route is taken whenever
  // there is one, whatever the scores say.
  bool ConnectToPhone(const PhoneId& id, bool preferUsb = false);

  // The transport that delivered the phone's hello, or null. Any thread; the
  // reference keeps the object alive while a send is under way.
  std::shared_ptr<Transport> ActiveTransport() const;
  // Sends through the active transport. False when there is none or the send failed.
  bool SendToPhone(const void* bytes, int32_t length);

  int32_t Index() const { return engineIndex_; }
  bool LinkIsUsb() const { return linkIsUsb_.load(std::memory_order_acquire); }

 protected:
  // Receive thread (hello): makes `transport` the active one if it is still one
  // of this engine's current transports; false when it is not.
  bool SetActiveTransport(Transport& transport);
  void ClearActiveTransport();
  // Worker or host thread: stops and releases the current transport, returning
  // the id the stopped transport was opened for (zero when there was none).
  // With a non-zero `only`, a transport opened for another phone stays.
  PhoneId DestroyTcpTransport(const PhoneId& only = {});
  PhoneId DestroyUsbmuxTransport(const PhoneId& only = {});

  // Serialises making and destroying this engine's transports (worker, host
  // thread, other engines' workers). Never held while calling back the host.
  std::mutex linkLock_;

 private:
  // Receive thread: an opening hello answered with the stored error report.
  void SendErrorReport(Transport& transport);
  PhoneDirectory::Notify ChangedNotifier();

  const int32_t engineIndex_;
  std::atomic<bool> linkIsUsb_{false};  // written by the worker in ConnectToPhone

  mutable std::mutex activeLock_;      // guards the three pointers below
  std::shared_ptr<Transport> tcp_;     // the current TCP transport
  std::shared_ptr<Transport> usbmux_;  // the current usbmuxd transport
  std::shared_ptr<Transport> active_;  // one of the two, once it said hello

  // Receive thread of the transport that delivers sound: one at a time.
  media::AudioDecoder audio_;

  bool socketLibraryStarted_ = false;  // engine 0; set and read by its constructor and destructor
};

}  // namespace zelvo::link

// The byte channel to one phone and the reports it makes to its owner.
#pragma once

#include <atomic>
#include <cstdint>

#include "link/PhoneId.h"

namespace zelvo::link {

class Transport;

// What a transport tells its owner. Every call comes on the transport's own
// receive thread. Once the owner has stopped the transport, none comes.
class LinkListener {
 public:
  virtual ~LinkListener() = default;
  // Once per connection, just before the first complete message is delivered.
  virtual void FirstMessage(Transport& transport) = 0;
  // The connection was not made, or the receive loop stopped with an error.
  virtual void Failed(Transport& transport) = 0;
  // The connection closed, timed out, or ended on a protocol error (usbmuxd).
  virtual void Ended(Transport& transport) = 0;
  // One complete message; the bytes are valid only during the call.
  virtual void Message(Transport& transport, const uint8_t* message, int32_t length) = 0;
};

class Transport {
 public:
  explicit Transport(LinkListener* listener) : listener_(listener) {}
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends one whole message; any thread. Messages from several threads never
  // interleave. True when all of it was handed to the connection.
  virtual bool Send(const void* bytes, int32_t length) = 0;
  // Closes the connection at once.
  virtual void CloseSocket() = 0;
  // Stops the transport and waits for its thread to end; afterwards it
  // reports nothing more and Send returns false. Idempotent. Never call it on
  // the transport's own thread. Owners stop a transport before they let go of
  // it, so a sender holding the last reference only frees memory.
  virtual void Stop() = 0;

  // Set before the transport's thread starts; read-only afterwards.
  const PhoneId& Id() const { return phoneId_; }
  void SetId(const PhoneId& id) { phoneId_ = id; }

  // Receive thread: true the first time each is called on this connection
  // (its first hello, its first picture).
  bool FirstHello() { return !saidHello_.exchange(true, std::memory_order_acq_rel); }
  bool FirstPicture() { return !sentPicture_.exchange(true, std::memory_order_acq_rel); }
  // Any thread: the phone has said hello on this connection.
  bool SaidHello() const { return saidHello_.load(std::memory_order_acquire); }

 protected:
  LinkListener* listener() const { return listener_; }

 private:
  PhoneId phoneId_;
  LinkListener* listener_;  // not owned
  std::atomic<bool> saidHello_{false};
  std::atomic<bool> sentPicture_{false};
};

}  // namespace zelvo::link

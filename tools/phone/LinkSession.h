// One link connection from the engine: sends the opening (announcement, then
// Hello or BasicHello), frames and reports what the engine sends, answers
// Control, streams video and sound after a FormatRequest, reports statistics
// every second and carries out the fault switches. Every operation runs on the simulator's
// event-loop thread, so no field needs a lock.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "LinkStatistics.h"
#include "MediaSource.h"
#include "MessageFramer.h"
#include "PhoneCommand.h"
#include "PhoneEvent.h"
#include "PhoneMessages.h"
#include "PhoneOptions.h"
#include "platform/UniqueFd.h"

namespace zelvo::phone {

class LinkSession {
 public:
  // `fd` is a connected non-blocking socket; `number` counts links from 1.
  // `audio` may be null (no sound).
  LinkSession(platform::UniqueFd fd, int number, const PhoneOptions& options,
              std::unique_ptr<MediaSource> media, std::unique_ptr<AudioSource> audio,
              JsonLines& log);
  LinkSession(const LinkSession&) = delete;
  LinkSession& operator=(const LinkSession&) = delete;

  // Queues the opening and the opening fault, and arms --goodbye-after.
  void Start(double now);

  bool IsOpen() const { return static_cast<bool>(fd_); }
  int Fd() const { return fd_.get().value; }
  bool WantsWrite() const { return !queue_.empty(); }
  // When OnTimer next has work; infinity when it has none.
  double NextDeadline() const;

  void OnReadable(double now);
  void OnWritable();
  void OnTimer(double now);

  // Commands from standard input; `cause` names who asked, for the log.
  void SendControl(int32_t number, uint32_t valueBits, const char* cause);
  void SendRelay(const PhoneCommand& command);
  void SendGoodbye(const char* cause);
  // Sends what is queued (for at most two seconds), then closes.
  void CloseAfterFlush(std::string reason, double now);
  // Closes at once; what is queued is dropped.
  void Close(const std::string& reason);

 private:
  Json SentEvent(const char* message, const Bytes& bytes) const;
  Json ReceivedEvent(const char* name, std::span<const uint8_t> message) const;
  // Why nothing may be sent now; empty when sending is allowed.
  std::string Silence() const;
  // Queues one message (or a deliberate fragment) and logs `sent`; false, with
  // a "suppressed" event, when the link may not send.
  bool Queue(Bytes bytes, Json sent);
  void Flush();
  void Handle(std::span<const uint8_t> message, double now);
  bool HasLength(std::span<const uint8_t> message, size_t needed, const char* name) const;
  void OnFormatRequest(std::span<const uint8_t> message, double now);
  void OnFrameAck(std::span<const uint8_t> message);
  void SendFrame(double now);
  // Lip-sync marks (--marks): mark k >= 1 is the first frame slot at or
  // after audioAnchor_ + k * period; its frame is white and the sound from
  // that instant on is 100 ms of a 1 kHz tone, silence elsewhere.
  double MarkTime(uint64_t k) const;
  bool IsMarkFrame(double slotTime) const;
  void ShapeMarks(std::span<int16_t> pcm) const;
  void SendAudio();
  void SendDueAudio(double now);
  void SendOpeningFault(double now);
  double NextFrameTime() const;
  double NextAudioTime() const;
  // The phone's media clock: real seconds since start, sped up by --clock-offset.
  double PhoneClock(double now) const { return now * rate_; }

  platform::UniqueFd fd_;
  const int number_;
  const PhoneOptions& options_;
  std::unique_ptr<MediaSource> media_;
  std::unique_ptr<AudioSource> audio_;  // null without sound
  JsonLines& log_;
  const double rate_;  // phone media seconds per real second

  MessageFramer framer_;
  std::deque<Bytes> queue_;  // messages not yet fully handed to the socket
  size_t queueOffset_ = 0;   // bytes of queue_.front() already sent
  uint64_t messagesSent_ = 0;
  bool stallLogged_ = false;
  std::string silentReason_;  // set after a fault that leaves the framing broken
  bool closing_ = false;
  std::string closeReason_;
  double closeDeadline_ = 0;
  std::optional<double> goodbyeAt_;

  // Streaming: frames are paced from `anchor_`, frame k at
  // anchor_ + k / (fps * rate_).
  bool streaming_ = false;
  VideoMode mode_;
  double anchor_ = 0;
  uint64_t frameSlot_ = 0;    // the next slot k due
  uint64_t frameNumber_ = 0;  // frames produced on this link
  uint64_t framesSkipped_ = 0;
  bool videoFailing_ = false;  // the last frame failed to encode (logged once per run)
  float lastStamp_ = -std::numeric_limits<float>::infinity();
  // Stamp bits and send time of recent frames, oldest first, for round trips.
  std::deque<std::pair<uint32_t, double>> unacked_;
  double receivedAt_ = 0;  // when the bytes of the message being handled arrived (ArrivedAt)
  uint64_t acks_ = 0;

  // Sound: from the first accepted FormatRequest on, packet k is due at
  // audioAnchor_ + k * 20 ms / rate_, whatever the video does.
  bool audioOn_ = false;
  double audioAnchor_ = 0;
  uint64_t audioSlot_ = 0;  // the next slot k due
  uint64_t audioSent_ = 0;
  uint64_t audioSkipped_ = 0;

  std::optional<LinkStatistics> stats_;  // from Start on
};

}  // namespace zelvo::phone

#include "LinkSession.h"

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <random>

#include "OpusAudioSource.h"
#include "SimulatorClock.h"
#include "link/WireFormat.h"

namespace zelvo::phone {

namespace {

// Recent frames kept for matching acks; the engine acks only what it shows,
// so older entries are dropped once a newer frame is acked or this many wait.
constexpr size_t kMaxUnacked = 256;
constexpr double kCloseFlushSeconds = 2.0;
constexpr size_t kGarbageBytes = 4096;
// Reads served per readiness, so a chatty engine cannot starve the loop.
constexpr int kMaxReadsPerWake = 256;
constexpr double kStatsInterval = 1.0;
// Late audio slots are sent at once (the engine measures the audio rate), but
// a loop that fell this far behind drops the rest instead of bursting.
constexpr int kMaxAudioBurst = 10;
// Sound is dropped rather than queued behind this many unsent messages.
constexpr size_t kMaxQueuedForAudio = 32;

std::string StampBits(uint32_t bits) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", bits);
  return text;
}

double RoundMs(double seconds) {
  return std::round(seconds * 1e6) / 1e3;
}

// A float as JSON: NaN and infinities have no JSON number, so they become text.
Json FloatJson(float v) {
  if (std::isfinite(v)) return static_cast<double>(v);
  return std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
}

// When the bytes a read returned reached the socket, on SecondsSinceStart's
// clock: the kernel stamps each arriving segment (SO_TIMESTAMPNS, on the
// wall clock), and its age at the read is taken off the clock now, so an
// acknowledgement that waited behind an encoding is timed as it arrived.
// Now when the read carried no stamp.
double ArrivedAt(const msghdr& header) {
  const double now = SecondsSinceStart();
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{}, wall{};
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    clock_gettime(CLOCK_REALTIME, &wall);
    const double age = static_cast<double>(wall.tv_sec - stamp.tv_sec) +
                       static_cast<double>(wall.tv_nsec - stamp.tv_nsec) / 1e9;
    // A wall clock set back meanwhile gives no age rather than a negative one.
    return now - std::max(0.0, age);
  }
  return now;
}

Bytes Copy(std::span<const uint8_t> bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

}  // namespace

LinkSession::LinkSession(platform::UniqueFd fd, int number, const PhoneOptions& options,
                         std::unique_ptr<MediaSource> media, std::unique_ptr<AudioSource> audio,
                         JsonLines& log)
    : fd_(std::move(fd)),
      number_(number),
      options_(options),
      media_(std::move(media)),
      audio_(std::move(audio)),
      log_(log),
      rate_(1.0 + options.clockOffsetPercent / 100.0) {
  // Arrival stamps for the reads (see ArrivedAt); without them a message is
  // timed when it is read.
  int on = 1;
  if (fd_) setsockopt(Fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

void LinkSession::Start(double now) {
  stats_.emplace(now, kStatsInterval);
  Bytes announcement = BuildAnnouncement(options_.id, options_.kind, options_.name);
  Json announced = SentEvent("announcement", announcement);
  announced["id"] = IdHex(options_.id);
  announced["kind"] = options_.kind;
  announced["name"] = options_.name;
  Queue(std::move(announcement), announced);

  switch (options_.hello) {
    case HelloStyle::kHello: {
      Bytes hello = BuildHello(options_.modes);
      Json sent = SentEvent("hello", hello);
      Json modes = Json::array();
      for (const VideoMode& m : options_.modes) {
        modes.push_back({{"width", m.width}, {"height", m.height}, {"fps", FloatJson(m.fps)}});
      }
      sent["modes"] = modes;
      Queue(std::move(hello), sent);
      break;
    }
    case HelloStyle::kBasicHello: {
      Bytes hello = BuildBasicHello();
      Queue(hello, SentEvent("basic_hello", hello));
      break;
    }
    case HelloStyle::kNone: {
      Json held = PhoneEvent("hello_withheld");
      held["link"] = number_;
      log_.Write(held);
      break;
    }
  }
  SendOpeningFault(now);
  if (options_.goodbyeAfter) goodbyeAt_ = now + *options_.goodbyeAfter;
}

// Each fault queues its bytes first and only then sets silentReason_ or closing_, because Queue
// refuses everything once either is set.
void LinkSession::SendOpeningFault(double now) {
  switch (options_.fault) {
    case OpeningFault::kNone:
      return;
    case OpeningFault::kOverlongHeader: {
      Bytes header(4);
      link::PutU32(header.data(), link::HeaderWord(link::kVideoPacket, options_.overlongLength));
      Json sent = SentEvent("overlong_header", header);
      sent["length"] = 4;
      sent["announced_length"] = options_.overlongLength;
      Queue(std::move(header), sent);
      // Whatever followed would be taken as the body the header promised.
      silentReason_ = "overlong header sent";
      return;
    }
    case OpeningFault::kCloseMidMessage: {
      const uint8_t payload[24] = {0x5A, 0x45, 0x4C, 0x56, 0x4F};
      Bytes whole = BuildVideoPacket(0.0f, payload);
      Bytes half(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
      Json sent = SentEvent("partial_message", half);
      sent["length"] = half.size();
      sent["announced_length"] = whole.size();
      Queue(std::move(half), sent);
      CloseAfterFlush("closed mid-message", now);
      return;
    }
    case OpeningFault::kGarbage: {
      uint32_t seed = std::random_device{}();
      std::mt19937 random(seed);
      Bytes garbage(kGarbageBytes);
      // One draw per byte, so the logged seed is enough to produce the same bytes again.
      for (uint8_t& b : garbage) b = static_cast<uint8_t>(random());
      Json sent = SentEvent("garbage", garbage);
      sent.erase("type");
      sent["seed"] = seed;
      Queue(std::move(garbage), sent);
      silentReason_ = "garbage sent";
      return;
    }
  }
}

Json LinkSession::SentEvent(const char* message, const Bytes& bytes) const {
  Json e = PhoneEvent("sent");
  e["link"] = number_;
  e["message"] = message;
  e["type"] = bytes.size() >= 4 ? bytes[3] : 0;
  e["length"] = bytes.size();
  return e;
}

Json LinkSession::ReceivedEvent(const char* name, std::span<const uint8_t> message) const {
  Json e = PhoneEvent(name);
  e["link"] = number_;
  e["type"] = message[3];
  e["length"] = message.size();
  return e;
}

// Names the reason for holding messages back, or returns an empty string when they may go. Queue
// logs the stall only for the exact word "stalled", so closing or an opening fault takes
// precedence over it.
std::string LinkSession::Silence() const {
  if (!fd_ || closing_) return "closing";
  if (!silentReason_.empty()) return silentReason_;
  if (options_.stallAfter && messagesSent_ >= *options_.stallAfter) return "stalled";
  return {};
}

bool LinkSession::Queue(Bytes bytes, Json sent) {
  if (std::string why = Silence(); !why.empty()) {
    if (why == "stalled" && !stallLogged_) {
      stallLogged_ = true;
      Json stalled = PhoneEvent("stalled");
      stalled["link"] = number_;
      stalled["after"] = messagesSent_;
      log_.Write(stalled);
    }
    Json suppressed = PhoneEvent("suppressed");
    suppressed["link"] = number_;
    suppressed["message"] = sent["message"];
    suppressed["reason"] = why;
    log_.Write(suppressed);
    return false;
  }
  ++messagesSent_;
  queue_.push_back(std::move(bytes));
  log_.Write(sent);
  Flush();
  return true;
}

// Writes from the front until the queue is empty or the socket is full; queueOffset_ remembers how
// much of the front message has gone. If 1000 of 1500 bytes are taken, the next send starts at
// byte 1000. Silence is not asked here, so messages already queued still go out after a stall or
// fault.
void LinkSession::Flush() {
  while (fd_ && !queue_.empty()) {
    const Bytes& front = queue_.front();
    ssize_t n = send(Fd(), front.data() + queueOffset_, front.size() - queueOffset_,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      Close(std::string("send failed: ") + std::strerror(errno));
      // Close has cleared the queue, so the reference to the front message is dead and the loop
      // must not go on.
      return;
    }
    queueOffset_ += static_cast<size_t>(n);
    if (queueOffset_ == front.size()) {
      queue_.pop_front();
      queueOffset_ = 0;
    }
  }
  if (fd_ && closing_ && queue_.empty()) Close(closeReason_);
}

void LinkSession::OnWritable() {
  Flush();
}

void LinkSession::OnReadable(double now) {
  for (int reads = 0; fd_ && reads < kMaxReadsPerWake; ++reads) {
    std::span<uint8_t> space = framer_.Space();
    iovec io{space.data(), space.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) * 2];
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t n = recvmsg(Fd(), &header, MSG_DONTWAIT);
    if (n > 0) receivedAt_ = ArrivedAt(header);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      Close(std::string("receive failed: ") + std::strerror(errno));
      return;
    }
    if (n == 0) {
      Close("peer closed");
      return;
    }
    switch (framer_.Commit(static_cast<size_t>(n))) {
      case MessageFramer::Status::kNeedMore:
        break;
      case MessageFramer::Status::kComplete:
        Handle(framer_.Message(), now);
        framer_.Consume();
        break;
      case MessageFramer::Status::kTooLong: {
        Json e = PhoneEvent("protocol_error");
        e["link"] = number_;
        e["type"] = framer_.HeaderType();
        e["announced_length"] = framer_.HeaderLength();
        e["limit"] = link::kMaxMessageLength;
        log_.Write(e);
        Close("protocol error: over-long message");
        return;
      }
    }
  }
}

bool LinkSession::HasLength(std::span<const uint8_t> message, size_t needed,
                            const char* name) const {
  if (message.size() >= needed) return true;
  Json e = ReceivedEvent("short_message", message);
  e["message"] = name;
  e["needed"] = needed;
  log_.Write(e);
  return false;
}

void LinkSession::Handle(std::span<const uint8_t> m, double now) {
  const uint8_t* p = m.data();
  switch (link::HeaderType(p)) {
    case link::kHelloReply: {
      if (!HasLength(m, 12, "hello_reply")) return;
      Json e = ReceivedEvent("hello_reply", m);
      e["host_identity"] = {link::GetU32(p + 4), link::GetU32(p + 8)};
      log_.Write(e);
      return;
    }
    case link::kBasicHelloReply:
      log_.Write(ReceivedEvent("basic_hello_reply", m));
      return;
    case link::kErrorReport: {
      if (!HasLength(m, 268, "error_report")) return;
      Json e = ReceivedEvent("error_report", m);
      e["host_identity"] = {link::GetU32(p + 4), link::GetU32(p + 8)};
      const char* text = reinterpret_cast<const char*>(p + 12);
      e["text"] = std::string(text, strnlen(text, 256));
      log_.Write(e);
      return;
    }
    case link::kFormatRequest:
      OnFormatRequest(m, now);
      return;
    case link::kFrameAck:
      OnFrameAck(m);
      return;
    case link::kControl: {
      if (!HasLength(m, 12, "control")) return;
      Json e = ReceivedEvent("control", m);
      e["number"] = link::GetI32(p + 4);
      e["value"] = link::GetI32(p + 8);
      e["value_float"] = FloatJson(link::GetF32(p + 8));
      log_.Write(e);
      // The phone confirms each control by reporting it back unchanged.
      SendControl(link::GetI32(p + 4), link::GetU32(p + 8), "echo");
      return;
    }
    case link::kFocus: {
      if (!HasLength(m, 12, "focus")) return;
      Json e = ReceivedEvent("focus", m);
      e["x"] = FloatJson(link::GetF32(p + 4));
      e["y"] = FloatJson(link::GetF32(p + 8));
      log_.Write(e);
      return;
    }
    default:
      log_.Write(ReceivedEvent("unknown_message", m));
      return;
  }
}

void LinkSession::OnFormatRequest(std::span<const uint8_t> m, double now) {
  if (!HasLength(m, 24, "format_request")) return;
  const uint8_t* p = m.data();
  VideoMode mode{link::GetU32(p + 12), link::GetU32(p + 16), link::GetF32(p + 20)};
  Json e = ReceivedEvent("format_request", m);
  e["width"] = mode.width;
  e["height"] = mode.height;
  e["fps"] = FloatJson(mode.fps);
  e["words"] = {link::GetU32(p + 4), link::GetU32(p + 8)};
  // A mode the simulator cannot pace or picture is refused; streaming goes on as it was.
  constexpr uint32_t kMaxSide = 16384;
  constexpr float kMaxFps = 1000;
  if (mode.width == 0 || mode.height == 0 || mode.width > kMaxSide || mode.height > kMaxSide ||
      !(mode.fps > 0 && mode.fps <= kMaxFps)) {
    e["accepted"] = false;
    e["reason"] = "needs width and height in 1..16384 and a frame rate in (0, 1000]";
    log_.Write(e);
    return;
  }
  if (options_.stream) {
    if (std::string error = media_->Configure(mode); !error.empty()) {
      e["accepted"] = false;
      e["reason"] = error;
      log_.Write(e);
      return;
    }
  }
  e["accepted"] = true;
  log_.Write(e);
  if (!options_.stream) return;

  Json s = PhoneEvent(streaming_ ? "stream_changed" : "stream_started");
  s["link"] = number_;
  s["width"] = mode.width;
  s["height"] = mode.height;
  s["fps"] = mode.fps;
  s["audio"] = audio_ != nullptr;
  log_.Write(s);
  streaming_ = true;
  mode_ = mode;
  anchor_ = now;
  frameSlot_ = 0;
  if (audio_ && !audioOn_) {
    if (options_.marksSeconds > 0) {
      audio_->SetShaper([this](std::span<int16_t> pcm) { ShapeMarks(pcm); });
    }
    audioOn_ = true;
    audioAnchor_ = now;
    audioSlot_ = 0;
  }
}

void LinkSession::OnFrameAck(std::span<const uint8_t> m) {
  if (!HasLength(m, 8, "frame_ack")) return;
  uint32_t bits = link::GetU32(m.data() + 4);
  ++acks_;
  stats_->AckReceived();
  Json e = ReceivedEvent("frame_ack", m);
  e["stamp"] = FloatJson(link::GetF32(m.data() + 4));
  e["stamp_bits"] = StampBits(bits);
  e["count"] = acks_;
  auto it = std::find_if(unacked_.begin(), unacked_.end(),
                         [bits](const auto& entry) { return entry.first == bits; });
  if (it != unacked_.end()) {
    e["matched"] = true;
    const double rtt = std::max(0.0, receivedAt_ - it->second);
    e["rtt_ms"] = RoundMs(rtt);
    stats_->RoundTrip(rtt);
    unacked_.erase(unacked_.begin(), it + 1);
  } else {
    e["matched"] = false;
  }
  log_.Write(e);
}

double LinkSession::MarkTime(uint64_t k) const {
  double instant = audioAnchor_ + static_cast<double>(k) * options_.marksSeconds / rate_;
  double slots = std::max(0.0, std::ceil((instant - anchor_) * mode_.fps * rate_ - 1e-6));
  return anchor_ + slots / (mode_.fps * rate_);
}

bool LinkSession::IsMarkFrame(double slotTime) const {
  if (slotTime < audioAnchor_) return false;
  auto k = static_cast<uint64_t>(
      std::floor((slotTime - audioAnchor_) * rate_ / options_.marksSeconds + 1e-9));
  return k >= 1 && std::fabs(MarkTime(k) - slotTime) < 1e-6;
}

void LinkSession::ShapeMarks(std::span<int16_t> pcm) const {
  // The packet being made is slot audioSlot_, its samples 20 ms / 960 apart.
  const double first = static_cast<double>(audioSlot_) * kAudioPacketSamples;
  for (size_t i = 0; i < pcm.size(); ++i) {
    double t = audioAnchor_ + (first + static_cast<double>(i)) / (kSampleRate * rate_);
    auto k = static_cast<uint64_t>(std::floor((t - audioAnchor_) * rate_ / options_.marksSeconds));
    double since = k >= 1 ? t - MarkTime(k) : -1.0;
    pcm[i] = since >= -1e-9 && since < 0.1
                 ? static_cast<int16_t>(std::lround(
                       16000.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * std::max(0.0, since))))
                 : 0;
  }
}

// Computed from the anchor each time, not by adding up intervals, so rounding does not pile up. At
// 30 fps and a rate_ of 1.0, slot 3 is due 0.1 s after the anchor.
double LinkSession::NextFrameTime() const {
  return anchor_ + static_cast<double>(frameSlot_) / (mode_.fps * rate_);
}

double LinkSession::NextAudioTime() const {
  return audioAnchor_ + static_cast<double>(audioSlot_) * kAudioPacketSeconds / rate_;
}

// Infinity means there is nothing to wait for. The conditions mirror those in OnTimer: a deadline
// offered here that OnTimer neither cleared nor moved on would stay in the past and fall due again
// at once.
double LinkSession::NextDeadline() const {
  double next = std::numeric_limits<double>::infinity();
  if (!fd_) return next;
  if (goodbyeAt_) next = std::min(next, *goodbyeAt_);
  if (closing_) next = std::min(next, closeDeadline_);
  if (streaming_ && Silence().empty()) next = std::min(next, NextFrameTime());
  if (audioOn_ && Silence().empty()) next = std::min(next, NextAudioTime());
  if (stats_) next = std::min(next, stats_->NextReport());
  return next;
}

void LinkSession::OnTimer(double now) {
  if (fd_ && goodbyeAt_ && now >= *goodbyeAt_) {
    goodbyeAt_.reset();
    SendGoodbye("goodbye_after");
  }
  if (fd_ && closing_ && now >= closeDeadline_) {
    Close(closeReason_ + " (unsent bytes dropped)");
  }
  if (fd_ && streaming_ && Silence().empty() && now >= NextFrameTime()) {
    // Late slots are dropped, not sent in a burst: the next slot after now is due next.
    uint64_t due = static_cast<uint64_t>(std::floor((now - anchor_) * mode_.fps * rate_));
    uint64_t slot = std::max(frameSlot_, due);
    frameSlot_ = slot + 1;
    if (queue_.empty()) {
      if (options_.marksSeconds > 0 && media_->CanFlash() &&
          IsMarkFrame(anchor_ + static_cast<double>(slot) / (mode_.fps * rate_))) {
        media_->FlashNextFrame();
      }
      SendFrame(now);
      if (options_.pairs) {
        // The second of the pair goes at once, in its own message; the
        // next slot is the pair after.
        SendFrame(now);
        frameSlot_ = slot + 2;
      }
    } else {
      // The engine is not taking bytes as fast as frames come: drop this one.
      ++framesSkipped_;
      Json e = PhoneEvent("video_skipped");
      e["link"] = number_;
      e["skipped"] = framesSkipped_;
      e["reason"] = "previous message still unsent";
      log_.Write(e);
    }
  }
  if (fd_ && audioOn_ && Silence().empty() && now >= NextAudioTime()) SendDueAudio(now);
  if (fd_ && stats_ && now >= stats_->NextReport()) log_.Write(stats_->Report(number_, now));
}

void LinkSession::SendDueAudio(double now) {
  for (int burst = 0; burst < kMaxAudioBurst; ++burst) {
    if (!fd_ || !audioOn_ || !Silence().empty() || now < NextAudioTime()) return;
    SendAudio();
    ++audioSlot_;
  }
  if (!audioOn_ || now < NextAudioTime()) return;
  // Still behind after a burst: drop the slots already past.
  uint64_t due =
      static_cast<uint64_t>(std::floor((now - audioAnchor_) * rate_ / kAudioPacketSeconds)) + 1;
  audioSkipped_ += due - audioSlot_;
  audioSlot_ = due;
  Json e = PhoneEvent("audio_skipped");
  e["link"] = number_;
  e["skipped"] = audioSkipped_;
  e["reason"] = "event loop fell behind";
  log_.Write(e);
}

void LinkSession::SendAudio() {
  if (queue_.size() > kMaxQueuedForAudio) {
    ++audioSkipped_;
    Json e = PhoneEvent("audio_skipped");
    e["link"] = number_;
    e["skipped"] = audioSkipped_;
    e["reason"] = "engine is not taking bytes";
    log_.Write(e);
    return;
  }
  EncodedPayload payload = audio_->NextAudioPacket();
  if (!payload.error.empty()) {
    Json e = PhoneEvent("error");
    e["link"] = number_;
    e["message"] = payload.error + "; no more sound on this link";
    log_.Write(e);
    audio_.reset();
    audioOn_ = false;
    return;
  }
  // The stamp is the slot's time on the phone's media clock.
  float stamp = static_cast<float>(PhoneClock(audioAnchor_) +
                                   static_cast<double>(audioSlot_) * kAudioPacketSeconds);
  Bytes packet = BuildAudioPacket(stamp, payload.bytes);
  Json sent = SentEvent("audio_packet", packet);
  sent["packet"] = audioSent_;
  sent["stamp"] = stamp;
  if (Queue(std::move(packet), sent)) {
    ++audioSent_;
    stats_->AudioSent();
  }
}

void LinkSession::SendFrame(double now) {
  EncodedPayload payload = media_->NextVideoFrame(frameNumber_);
  std::string error = payload.error;
  if (error.empty() && payload.bytes.size() + 8 > static_cast<size_t>(link::kMaxMessageLength)) {
    error = "media payload of " + std::to_string(payload.bytes.size()) + " bytes is too large";
  }
  if (!error.empty()) {
    // Once per run of failures, not once per frame.
    if (!videoFailing_) {
      Json e = PhoneEvent("error");
      e["link"] = number_;
      e["frame"] = frameNumber_;
      e["message"] = error;
      log_.Write(e);
    }
    videoFailing_ = true;
    ++frameNumber_;
    return;
  }
  videoFailing_ = false;
  // Stamps are the phone's media clock in seconds, strictly increasing even
  // if two frames land on the same float.
  float stamp = static_cast<float>(PhoneClock(now));
  if (!(stamp > lastStamp_))
    stamp = std::nextafter(lastStamp_, std::numeric_limits<float>::infinity());
  lastStamp_ = stamp;
  uint32_t bits;
  std::memcpy(&bits, &stamp, 4);

  Bytes packet = BuildVideoPacket(stamp, payload.bytes);
  Json sent = SentEvent("video_packet", packet);
  sent["frame"] = frameNumber_;
  sent["stamp"] = stamp;
  sent["stamp_bits"] = StampBits(bits);
  sent["width"] = mode_.width;
  sent["height"] = mode_.height;
  sent["key_frame"] = payload.keyFrame;
  if (payload.frameCode >= 0) sent["code"] = payload.frameCode;
  if (payload.filePicture >= 0) sent["picture"] = payload.filePicture;
  // Handed to the link now, after its encoding.
  sent["monotonic_ns"] = MonotonicNanoseconds();
  ++frameNumber_;
  // The round trip starts when the picture is handed on, after its encoding
  // (which --bitrate does on this thread), not when it was due. It is taken
  // before Queue, which writes the event line and sends: on a busy machine
  // the acknowledgement can arrive before those return, and a stamp taken
  // after them gave round trips of 0.
  const double handedOn = SecondsSinceStart();
  if (Queue(std::move(packet), sent)) {
    stats_->FrameSent();
    unacked_.emplace_back(bits, handedOn);
    if (unacked_.size() > kMaxUnacked) unacked_.pop_front();
  }
}

void LinkSession::SendControl(int32_t number, uint32_t valueBits, const char* cause) {
  Bytes m = Copy(link::BuildControl(static_cast<uint32_t>(number), valueBits));
  Json sent = SentEvent("control", m);
  sent["cause"] = cause;
  sent["number"] = number;
  sent["value"] = static_cast<int32_t>(valueBits);
  Queue(std::move(m), sent);
}

// The relay type has to be one of four consecutive values starting at kUiRelayA, since its
// distance from the first indexes kNames without a check.
void LinkSession::SendRelay(const PhoneCommand& command) {
  static const char* const kNames[] = {"ui_relay_a", "ui_relay_b", "ui_relay_c", "ui_relay_d"};
  Bytes m = BuildUiRelay(command.relayType, command.relayBits);
  Json sent = SentEvent(kNames[command.relayType - link::kUiRelayA], m);
  sent["cause"] = "command";
  sent["values"] = command.relayValues;
  Queue(std::move(m), sent);
}

// Only sends the message; the link stays open and a running stream goes on.
void LinkSession::SendGoodbye(const char* cause) {
  Bytes m = BuildGoodbye();
  Json sent = SentEvent("goodbye", m);
  sent["cause"] = cause;
  Queue(std::move(m), sent);
}

// Lets queued messages go out but refuses new ones from here on. The fields are set before Flush,
// which closes at once with closeReason_ if the queue is already empty; otherwise OnTimer ends the
// wait after two seconds.
void LinkSession::CloseAfterFlush(std::string reason, double now) {
  if (!fd_ || closing_) return;
  closing_ = true;
  closeReason_ = std::move(reason);
  closeDeadline_ = now + kCloseFlushSeconds;
  Flush();
}

void LinkSession::Close(const std::string& reason) {
  if (!fd_) return;
  // Unread bytes at close would turn the FIN into a reset, which can make the
  // engine lose what was sent last; read them away first.
  uint8_t scratch[4096];
  for (int i = 0; i < 64 && recv(Fd(), scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  fd_.reset();
  Json e = PhoneEvent("disconnected");
  e["link"] = number_;
  e["reason"] = reason;
  e["frames_sent"] = frameNumber_;
  e["frames_skipped"] = framesSkipped_;
  e["acks"] = acks_;
  e["audio_packets_sent"] = audioSent_;
  e["audio_skipped"] = audioSkipped_;
  e["unsent_messages"] = queue_.size();
  log_.Write(e);
  queue_.clear();
  queueOffset_ = 0;
  streaming_ = false;
  audioOn_ = false;
}

}  // namespace zelvo::phone

// Bad media from a phone: random bytes as H.264, access units cut short,
// video messages shorter than their header, the largest message the link
// takes, a payload larger than the decoder's ring, Opus payloads of garbage
// and empty ones. A plain loopback socket plays the phone. The engine keeps
// running (a good picture sent afterwards is still acknowledged, good sound
// still reaches the microphone), records exactly the failure sites that a
// decoder of its own kind meets on the same bytes, and writes no sound that
// libopus does not decode.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <opus.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "engine/Engine.h"
#include "link/WireFormat.h"
#include "media/VideoDecoder.h"
#include "platform/Clock.h"
#include "platform/UniqueFd.h"
#include "support/DeviceService.h"
#include "support/H264Stream.h"

namespace zelvo::engine {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kPatienceMs = 30000;
constexpr int kSampleRate = 48000;
// Stamps of the good pictures sent after the bad input.
constexpr float kGoodStamp = 1000.0f;

using platform::UniqueFd;

UniqueFd MakeFd(int fd) {
  return UniqueFd(platform::Fd(fd));
}

Bytes Message(uint8_t type, float stamp, const Bytes& payload) {
  Bytes m(8 + payload.size());
  link::PutU32(m.data(), link::HeaderWord(type, static_cast<uint32_t>(m.size())));
  link::PutF32(m.data() + 4, stamp);
  std::copy(payload.begin(), payload.end(), m.begin() + 8);
  return m;
}

// The phone's side of a link on a plain loopback socket: it says its
// announcement and Hello, then sends whatever the test gives it, and keeps
// what the engine sends back.
class SocketPhone {
 public:
  // Test thread. Listens on 127.0.0.1 at a port of the system's choosing.
  SocketPhone() : listener_(MakeFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (listener_.get().value < 0 ||
        bind(listener_.get().value, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
        listen(listener_.get().value, 1) != 0 ||
        getsockname(listener_.get().value, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  // Test thread: closes the link, then joins the reader.
  ~SocketPhone() {
    if (link_) shutdown(link_.get().value, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }
  SocketPhone(const SocketPhone&) = delete;
  SocketPhone& operator=(const SocketPhone&) = delete;

  uint16_t Port() const { return port_; }

  // Test thread: takes the engine's connection and opens the link with one
  // 640 x 480 mode. False when no engine came.
  bool Accept(const link::PhoneId& id) {
    pollfd p{listener_.get().value, POLLIN, 0};
    if (poll(&p, 1, kPatienceMs) != 1) return false;
    link_ = MakeFd(accept4(listener_.get().value, nullptr, nullptr, SOCK_CLOEXEC));
    if (link_.get().value < 0) return false;
    reader_ = std::thread(&SocketPhone::Read, this);
    Bytes announcement(link::kAnnouncementLength);
    link::PutU32(announcement.data(),
                 link::HeaderWord(link::kPhoneAnnouncement, link::kAnnouncementLength));
    std::memcpy(announcement.data() + 4, id.bytes.data(), 16);
    announcement[20] = 2;
    std::memcpy(announcement.data() + 24, "Socket", 6);
    Bytes hello(24);
    link::PutU32(hello.data(), link::HeaderWord(link::kHello, 24));
    link::PutU32(hello.data() + 8, 1);
    link::PutU32(hello.data() + 12, 640);
    link::PutU32(hello.data() + 16, 480);
    link::PutF32(hello.data() + 20, 30.0f);
    return Send(announcement) && Send(hello);
  }

  // Test thread: all of `bytes`, or false when the link broke.
  bool Send(const Bytes& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      ssize_t n = send(link_.get().value, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Test thread: waits for a message of `type` from the engine.
  bool WaitForType(uint8_t type) {
    return WaitUntil([&] { return std::find(types_.begin(), types_.end(), type) != types_.end(); });
  }
  // Test thread: waits for a FrameAck whose stamp is at least `stamp`.
  bool WaitForAckFrom(float stamp) {
    return WaitUntil([&] {
      return std::any_of(acks_.begin(), acks_.end(), [&](float s) { return s >= stamp; });
    });
  }
  // Test thread: whether the engine has closed the link.
  bool Ended() {
    std::lock_guard<std::mutex> lock(lock_);
    return ended_;
  }

 private:
  bool WaitUntil(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [&] {
      return done() || ended_;
    }) && done();
  }

  // Reader thread: splits what the engine sends into messages.
  void Read() {
    Bytes pending;
    uint8_t buffer[4096];
    for (;;) {
      ssize_t n = recv(link_.get().value, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.insert(pending.end(), buffer, buffer + n);
      while (pending.size() >= 4 && pending.size() >= link::HeaderLength(pending.data())) {
        uint32_t length = link::HeaderLength(pending.data());
        if (length < 4) break;
        std::lock_guard<std::mutex> lock(lock_);
        types_.push_back(link::HeaderType(pending.data()));
        if (link::HeaderType(pending.data()) == link::kFrameAck && length >= 8) {
          acks_.push_back(link::GetF32(pending.data() + 4));
        }
        pending.erase(pending.begin(), pending.begin() + length);
        changed_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(lock_);
    ended_ = true;
    changed_.notify_all();
  }

  UniqueFd listener_;
  UniqueFd link_;  // made by Accept before the reader starts; read-only afterwards
  uint16_t port_ = 0;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;  // with lock_
  std::vector<uint8_t> types_;       // guarded by lock_
  std::vector<float> acks_;          // guarded by lock_
  bool ended_ = false;               // guarded by lock_
};

struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct OpusDecoderFree {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};
struct OpusEncoderFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};

link::PhoneId PhoneId() {
  return test::MakePhoneId(0x3e, 0x05);
}

// The error trail's stored text ("we:sd:86"), or "" when nothing is stored.
std::string Trail(const test::DeviceService& service) {
  std::string value = test::ReadFileBytes(service.Environment().TrailFile());
  if (value.size() <= 4) return "";
  value = value.substr(4);
  return value.substr(0, value.find('\0'));
}

// What the engine's decoder records for these payloads, worked out by a
// decoder set up as the engine's is, fed the same payloads in the same
// order, one picture taken after each: the first site met, or "".
std::string ExpectedVideoTrail(const std::vector<Bytes>& payloads) {
  const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
  std::unique_ptr<AVCodecContext, CodecFree> c(avcodec_alloc_context3(h264));
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!c || !packet || !frame) return "no decoder";
  c->thread_count = 0;
  c->thread_type = FF_THREAD_SLICE;
  av_opt_set_int(c.get(), "refcounted_frames", 1, 0);
  if (avcodec_open2(c.get(), h264, nullptr) < 0) return "no decoder";
  std::string first;
  Bytes buffer;
  auto note = [&](const char* site) {
    if (first.empty()) first = site;
  };
  for (const Bytes& p : payloads) {
    if (p.empty()) continue;  // queued and passed over
    buffer.assign(p.begin(), p.end());
    buffer.resize(p.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet->data = buffer.data();
    packet->size = static_cast<int>(p.size());
    int sent = avcodec_send_packet(c.get(), packet.get());
    if (sent == AVERROR(EAGAIN)) {
      note("we:sd:132");
    } else if (sent == AVERROR_EOF) {
      note("we:sd:134");
    } else if (sent == AVERROR(EINVAL)) {
      note("we:sd:136");
    } else if (sent == AVERROR(ENOMEM)) {
      note("we:sd:138");
    } else if (sent < 0 && sent != AVERROR_INVALIDDATA) {
      note("we:sd:142");
    }
    int got = avcodec_receive_frame(c.get(), frame.get());
    if (got == AVERROR_EOF) {
      note("we:sd:157");
    } else if (got == AVERROR(EINVAL)) {
      note("we:sd:159");
    } else if (got < 0 && got != AVERROR(EAGAIN)) {
      note("we:sd:161");
    }
  }
  return first;
}

// Bytes of sound the engine writes for these Opus payloads: what a fresh
// libopus decoder makes of them in order; empty payloads are not decoded.
uint64_t ExpectedSoundBytes(const std::vector<Bytes>& payloads) {
  int error = 0;
  std::unique_ptr<OpusDecoder, OpusDecoderFree> d(opus_decoder_create(kSampleRate, 1, &error));
  if (!d) return 0;
  std::vector<int16_t> samples(23040);
  uint64_t bytes = 0;
  for (const Bytes& p : payloads) {
    if (p.empty()) continue;
    int n =
        opus_decode(d.get(), p.data(), static_cast<int32_t>(p.size()), samples.data(), 23040, 0);
    if (n > 0) bytes += 2 * static_cast<uint64_t>(n);
  }
  return bytes;
}

// Opus packets of 20 ms of a 440 Hz tone.
std::vector<Bytes> EncodeOpusTone(int count) {
  int error = 0;
  std::unique_ptr<OpusEncoder, OpusEncoderFree> e(
      opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_AUDIO, &error));
  std::vector<Bytes> packets;
  if (!e) return packets;
  int16_t pcm[960];
  uint8_t out[4000];
  for (int i = 0; i < count; ++i) {
    for (int j = 0; j < 960; ++j) {
      pcm[j] = static_cast<int16_t>(
          16000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i * 960 + j) / kSampleRate));
    }
    int n = opus_encode(e.get(), pcm, 960, out, sizeof out);
    if (n > 0) packets.emplace_back(out, out + n);
  }
  return packets;
}

Bytes RandomBytes(std::mt19937& random, size_t size) {
  Bytes b(size);
  for (uint8_t& v : b) v = static_cast<uint8_t>(random());
  return b;
}

// The microphone's count of bytes written, from the device service.
uint64_t MicrophoneBytes(const test::DeviceService& service) {
  nlohmann::json status = service.Status();
  if (status.is_null()) return 0;
  for (const auto& m : status["microphones"]) {
    if (m.value("index", -1) == 0) return m.value("bytes", uint64_t{0});
  }
  return 0;
}

class MediaBadInput : public ::testing::Test {
 protected:
  // An engine linked to the socket phone, the phone's Hello answered.
  void SetUp() override {
    ASSERT_TRUE(service.Ready()) << service.Failure();
    ASSERT_NE(phone.Port(), 0);
    ASSERT_TRUE(engine.Open());
    test::AnnounceOnLoopback(engine, PhoneId(), phone.Port());
    ASSERT_TRUE(phone.Accept(PhoneId()));
    ASSERT_TRUE(phone.WaitForType(link::kFormatRequest));
    // Nothing stored yet: what the test finds later came from its input.
    ASSERT_EQ(Trail(service), "");
  }
  void TearDown() override { engine.Stop(); }

  // Sends good pictures after the bad input: the engine still decodes and
  // acknowledges them. Their payloads are added to `payloads`.
  void ExpectGoodPicturesStillAcknowledged(std::vector<Bytes>* payloads) {
    std::vector<Bytes> good = test::EncodeH264(640, 480, 5);
    ASSERT_EQ(good.size(), 5u);
    for (size_t i = 0; i < good.size(); ++i) {
      ASSERT_TRUE(phone.Send(Message(link::kVideoPacket, kGoodStamp + i, good[i])));
      payloads->push_back(good[i]);
    }
    EXPECT_TRUE(phone.WaitForAckFrom(kGoodStamp));
    EXPECT_FALSE(phone.Ended());
  }

  test::DeviceService service;
  SocketPhone phone;
  Engine engine{0, nullptr};
};

// Bad video messages sent as a phone would, one table row each.
struct VideoCase {
  const char* name;
  // The messages, and the payloads of those that reach the decoder.
  std::function<void(std::mt19937&, std::vector<Bytes>* messages, std::vector<Bytes>* payloads)>
      make;
};

class MediaBadVideo : public MediaBadInput, public ::testing::WithParamInterface<VideoCase> {};

TEST_P(MediaBadVideo, TheEngineRecordsWhatItsDecoderMeetsAndGoesOn) {
  std::mt19937 random(20240611);
  std::vector<Bytes> messages, payloads;
  GetParam().make(random, &messages, &payloads);
  for (const Bytes& m : messages) ASSERT_TRUE(phone.Send(m));
  // A payload as large as the decoder's ring leaves no room beside it: the
  // good pictures go once the decoder has taken it.
  for (int i = 0; i < 1000 && engine.VideoPacketsTaken() < payloads.size(); ++i) {
    platform::SleepMs(5);
  }
  ExpectGoodPicturesStillAcknowledged(&payloads);
  const std::string expected = ExpectedVideoTrail(payloads);
  EXPECT_EQ(Trail(service), expected);
  RecordProperty("trail", expected.empty() ? "none" : expected);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, MediaBadVideo,
    ::testing::Values(
        VideoCase{"RandomBytes",
                  [](std::mt19937& random, std::vector<Bytes>* m, std::vector<Bytes>* p) {
                    for (int i = 0; i < 40; ++i) {
                      p->push_back(RandomBytes(random, 1 + random() % 60000));
                      m->push_back(Message(link::kVideoPacket, 1.0f + i, p->back()));
                    }
                  }},
        VideoCase{"RandomBytesAfterStartCodes",
                  // Each a NAL unit of a random type behind a start code.
                  [](std::mt19937& random, std::vector<Bytes>* m, std::vector<Bytes>* p) {
                    for (int i = 0; i < 40; ++i) {
                      Bytes b = RandomBytes(random, 4 + random() % 20000);
                      b[0] = 0;
                      b[1] = 0;
                      b[2] = 0;
                      b[3] = 1;
                      p->push_back(b);
                      m->push_back(Message(link::kVideoPacket, 1.0f + i, b));
                    }
                  }},
        VideoCase{"TruncatedAccessUnits",
                  [](std::mt19937& random, std::vector<Bytes>* m, std::vector<Bytes>* p) {
                    std::vector<Bytes> stream = test::EncodeH264(640, 480, 30);
                    for (size_t i = 0; i < stream.size(); ++i) {
                      Bytes cut(stream[i].begin(),
                                stream[i].begin() + static_cast<long>(random() % stream[i].size()));
                      p->push_back(cut);
                      m->push_back(Message(link::kVideoPacket, 1.0f + i, cut));
                    }
                  }},
        VideoCase{"MessagesShorterThanTheirHeader",
                  // 4 to 7 bytes: no stamp, no payload; ignored.
                  [](std::mt19937&, std::vector<Bytes>* m, std::vector<Bytes>*) {
                    for (uint32_t length = 4; length < 8; ++length) {
                      Bytes b(length, 0xAB);
                      link::PutU32(b.data(), link::HeaderWord(link::kVideoPacket, length));
                      m->push_back(b);
                    }
                  }},
        VideoCase{"EmptyPayloads",
                  [](std::mt19937&, std::vector<Bytes>* m, std::vector<Bytes>* p) {
                    for (int i = 0; i < 5; ++i) {
                      p->push_back({});
                      m->push_back(Message(link::kVideoPacket, 1.0f + i, {}));
                    }
                  }},
        VideoCase{"TheLargestMessageOfRandomBytes",
                  [](std::mt19937& random, std::vector<Bytes>* m, std::vector<Bytes>* p) {
                    p->push_back(RandomBytes(random, link::kMaxMessageLength - 8));
                    m->push_back(Message(link::kVideoPacket, 1.0f, p->back()));
                  }}),
    [](const auto& test) { return std::string(test.param.name); });

// A payload the ring cannot hold, and a negative length (a message shorter
// than its header, handed on as it is): dropped with "sd" 86.
TEST_F(MediaBadInput, APayloadLargerThanTheRingIsDroppedWithSd86) {
  const uint32_t ring = media::PacketRing::kCapacity;
  Bytes huge(ring + 1, 0x5A);
  engine.OnVideo(huge.data(), static_cast<int32_t>(huge.size()), 1.0f);
  EXPECT_EQ(Trail(service), "we:sd:86");
  std::remove(service.Environment().TrailFile().c_str());
  engine.OnVideo(huge.data(), -2, 2.0f);
  EXPECT_EQ(Trail(service), "we:sd:86");
  std::remove(service.Environment().TrailFile().c_str());
  std::vector<Bytes> payloads;
  ExpectGoodPicturesStillAcknowledged(&payloads);
  EXPECT_EQ(Trail(service), ExpectedVideoTrail(payloads));
}

// Bad sound: nothing reaches the microphone that libopus does not decode,
// nothing is recorded, and good sound still gets through.
struct SoundCase {
  const char* name;
  std::function<std::vector<Bytes>(std::mt19937&)> payloads;
};

class MediaBadSound : public MediaBadInput, public ::testing::WithParamInterface<SoundCase> {};

TEST_P(MediaBadSound, OnlyWhatLibopusDecodesReachesTheMicrophone) {
  std::mt19937 random(20240612);
  std::vector<Bytes> payloads = GetParam().payloads(random);
  for (size_t i = 0; i < payloads.size(); ++i) {
    ASSERT_TRUE(phone.Send(Message(link::kAudioPacket, 1.0f + i, payloads[i])));
  }
  // Good sound afterwards: 20 ms, 1920 bytes.
  std::vector<Bytes> good = EncodeOpusTone(1);
  ASSERT_EQ(good.size(), 1u);
  ASSERT_TRUE(phone.Send(Message(link::kAudioPacket, 100.0f, good[0])));
  payloads.push_back(good[0]);
  const uint64_t expected = ExpectedSoundBytes(payloads);
  uint64_t written = 0;
  // The receive thread writes in order: once the good block is in, all is.
  for (int i = 0; i < kPatienceMs / 50 && (written = MicrophoneBytes(service)) < expected; ++i) {
    platform::SleepMs(50);
  }
  platform::SleepMs(200);  // anything wrongly written would show by now
  EXPECT_EQ(MicrophoneBytes(service), expected);
  EXPECT_GE(expected, 1920u);
  EXPECT_EQ(Trail(service), "");
  EXPECT_FALSE(phone.Ended());
  RecordProperty("sound_bytes", std::to_string(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, MediaBadSound,
    ::testing::Values(
        // Kept below 100 microphone writes, so the level control drops nothing.
        SoundCase{"RandomBytes",
                  [](std::mt19937& random) {
                    std::vector<Bytes> p;
                    for (int i = 0; i < 6; ++i)
                      p.push_back(RandomBytes(random, 1 + random() % 1500));
                    return p;
                  }},
        SoundCase{"EmptyPayloads", [](std::mt19937&) { return std::vector<Bytes>(10); }},
        SoundCase{"TruncatedPackets",
                  [](std::mt19937& random) {
                    std::vector<Bytes> p = EncodeOpusTone(20);
                    for (Bytes& b : p) b.resize(random() % b.size());
                    return p;
                  }}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace zelvo::engine

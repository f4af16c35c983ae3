// What zelvo-phone streams, decoded as the engine would: H.264 with
// libavcodec (frame numbers read back with FrameCode.h after scaling with
// libswscale), Opus with libopus, the pace under --clock-offset and the
// statistics lines.
#include <gtest/gtest.h>
#include <opus.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FrameCode.h"
#include "H264MediaSource.h"
#include "SimulatorClock.h"
#include "SimulatorHarness.h"
#include "link/WireFormat.h"
#include "support/DeviceService.h"
#include "support/PhoneStream.h"

namespace {

using namespace zelvo::phonetest;
namespace framecode = zelvo::phone::framecode;

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// libavcodec's H.264 decoder, one picture out per access unit in.
class H264Decoder {
 public:
  H264Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_.reset(avcodec_alloc_context3(codec));
    // No frame threads: each picture comes out as its access unit goes in.
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ok_ = avcodec_open2(context_.get(), codec, nullptr) == 0;
    packet_.reset(av_packet_alloc());
  }
  bool Ok() const { return ok_; }

  // The pictures that `accessUnit` completes.
  std::vector<FramePtr> Decode(const uint8_t* data, size_t size) {
    std::vector<FramePtr> out;
    packet_->data = const_cast<uint8_t*>(data);
    packet_->size = static_cast<int>(size);
    if (avcodec_send_packet(context_.get(), packet_.get()) < 0) return out;
    for (;;) {
      FramePtr frame(av_frame_alloc());
      if (avcodec_receive_frame(context_.get(), frame.get()) < 0) break;
      out.push_back(std::move(frame));
    }
    return out;
  }

 private:
  struct ContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
  };
  struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
  };
  std::unique_ptr<AVCodecContext, ContextFree> context_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  bool ok_ = false;
};

// `frame` scaled to width x height in `format` (packed, one plane).
std::vector<uint8_t> Convert(const AVFrame& frame, int width, int height, AVPixelFormat format,
                             int bytesPerPixel) {
  SwsContext* sws =
      sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), width,
                     height, format, SWS_BILINEAR, nullptr, nullptr, nullptr);
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * bytesPerPixel);
  if (sws == nullptr) return {};
  uint8_t* planes[4] = {out.data()};
  int strides[4] = {width * bytesPerPixel};
  sws_scale(sws, frame.data, frame.linesize, 0, frame.height, planes, strides);
  sws_freeContext(sws);
  return out;
}

int CodeAfterScaling(const AVFrame& frame, int width, int height) {
  std::vector<uint8_t> rgb = Convert(frame, width, height, AV_PIX_FMT_RGB24, 3);
  if (rgb.empty()) return -2;
  return framecode::ReadFrameCodeRgb24(rgb.data(), width, height, 3 * width);
}

int CodeAsYuy2(const AVFrame& frame, int width, int height) {
  std::vector<uint8_t> yuy2 = Convert(frame, width, height, AV_PIX_FMT_YUYV422, 2);
  if (yuy2.empty()) return -2;
  return framecode::ReadFrameCodeYuy2(yuy2.data(), width, height, 2 * width);
}

// The NAL unit types of an Annex B access unit, in order.
std::vector<int> NalTypes(const Bytes& unit, size_t from = 8) {
  std::vector<int> types;
  for (size_t i = from; i + 3 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
      types.push_back(unit[i + 3] & 0x1F);
      i += 2;
    }
  }
  return types;
}

constexpr int kNalIdr = 5, kNalSps = 7, kNalPps = 8;

bool Has(const std::vector<int>& types, int type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// SPS and PPS in front of the IDR slice, as a decoder joining here needs.
bool IsSelfContainedKeyFrame(const std::vector<int>& types) {
  auto idr = std::find(types.begin(), types.end(), kNalIdr);
  auto sps = std::find(types.begin(), types.end(), kNalSps);
  auto pps = std::find(types.begin(), types.end(), kNalPps);
  return idr != types.end() && sps < idr && pps < idr;
}

Bytes FormatRequest(uint32_t width, uint32_t height, float fps) {
  return ToBytes(link::BuildFormatRequest(width, height, fps));
}

class PhoneMediaTest : public SimulatorTest {
 protected:
  // The next message of `type`; the others are passed over. Empty when the
  // link ends first.
  static Bytes NextOfType(EngineSocket& engine, uint8_t type) {
    for (;;) {
      Bytes m = engine.ReadMessage();
      if (m.size() < 4) return {};
      if (link::HeaderType(m.data()) == type) return m;
    }
  }
};

// --- Video ---

TEST(FrameCodeTest, PicturesWithoutACleanCodeReadAsMinusOne) {
  const int w = 320, h = 240;
  std::vector<uint8_t> grey(w * h * 3, 128), black(w * h * 3, 0), white(w * h * 3, 255);
  EXPECT_EQ(framecode::ReadFrameCodeRgb24(grey.data(), w, h, 3 * w), -1);
  EXPECT_EQ(framecode::ReadFrameCodeRgb24(black.data(), w, h, 3 * w), -1);
  EXPECT_EQ(framecode::ReadFrameCodeRgb24(white.data(), w, h, 3 * w), -1);
  // Too small to hold the blocks.
  EXPECT_EQ(framecode::ReadFrameCodeRgb24(grey.data(), 31, 240, 3 * 31), -1);
}

TEST(FrameCodeTest, CodePaintedByTheLayoutReadsBackInEveryOrientationOfRows) {
  const int w = 200, h = 150;
  for (uint32_t number : {0u, 1u, 0x8000u, 0x5A5Au, 0xFFFFu}) {
    SCOPED_TRACE(number);
    std::vector<uint8_t> rgb(w * h * 3, 90);
    for (int band = 0; band < framecode::kBands; ++band) {
      for (int column = 0; column < framecode::kBits; ++column) {
        framecode::Rect r = framecode::BlockRect(band, column, w, h);
        uint8_t v = framecode::BlockIsWhite(number, band, column) ? 255 : 0;
        for (int y = r.y0; y < r.y1; ++y) {
          std::fill_n(rgb.begin() + (y * w + r.x0) * 3, (r.x1 - r.x0) * 3, v);
        }
      }
    }
    EXPECT_EQ(framecode::ReadFrameCodeRgb24(rgb.data(), w, h, 3 * w), static_cast<int>(number));
    // Bottom row first.
    EXPECT_EQ(framecode::ReadFrameCodeRgb24(rgb.data() + (h - 1) * w * 3, w, h, -3 * w),
              static_cast<int>(number));
    std::vector<const uint8_t*> rows;
    for (int y = 0; y < h; ++y) rows.push_back(rgb.data() + y * w * 3);
    EXPECT_EQ(framecode::ReadFrameCode(rows, w), static_cast<int>(number));
  }
}

struct BusyStreamCase {
  int width, height;
  int64_t bitsPerSecond;  // as the end-to-end benchmark streams that size
};

// The simulator's busy pattern, encoded at a phone's bit rate, decoded and
// converted to YUY2 as the camera hands it out (at the stream's size, and
// scaled to a smaller one a reader asked for), shows the number it was
// painted with, modulo 2^16. The numbers jump from picture to picture, so
// every block of the code flips somewhere in the run, in intra and
// predicted pictures alike.
TEST(FrameCodeTest, BusyPatternAtAPhonesBitRateShowsItsNumberAsTheCameraGivesIt) {
  const uint64_t numbers[] = {0,      1,      2,       0x00FF,  0x5555, 0xAAAA,
                              0x8000, 0xFFFF, 0x10000, 0x10001, 1000003};
  for (const BusyStreamCase c :
       {BusyStreamCase{1920, 1080, 10000000}, BusyStreamCase{3840, 2160, 35000000}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    zelvo::phone::H264MediaSource source(c.bitsPerSecond);
    ASSERT_EQ(
        source.Configure({static_cast<uint32_t>(c.width), static_cast<uint32_t>(c.height), 30.0f}),
        "");
    H264Decoder decoder;
    ASSERT_TRUE(decoder.Ok());
    for (uint64_t number : numbers) {
      SCOPED_TRACE(number);
      zelvo::phone::EncodedPayload unit = source.NextVideoFrame(number);
      ASSERT_EQ(unit.error, "");
      const int expected = static_cast<int>(number % framecode::kModulus);
      EXPECT_EQ(unit.frameCode, expected);
      std::vector<FramePtr> pictures = decoder.Decode(unit.bytes.data(), unit.bytes.size());
      ASSERT_EQ(pictures.size(), 1u);
      EXPECT_EQ(CodeAsYuy2(*pictures[0], c.width, c.height), expected);
      EXPECT_EQ(CodeAsYuy2(*pictures[0], 1280, 720), expected);
    }
  }
}

TEST_F(PhoneMediaTest, VideoFrameNumbersReadBackAtEverySizeAndKeyFramesComeEveryTwoSeconds) {
  const int64_t started = zelvo::phone::MonotonicNanoseconds();
  auto phone = StartPhone({"--no-audio"});
  auto engine = OpenLink(*phone);
  engine->Send(FormatRequest(640, 480, 30.0f));

  H264Decoder decoder;
  ASSERT_TRUE(decoder.Ok());
  // 2 s at 30 fps is 60 frames: a second key frame must come by frame 60.
  constexpr int kFrames = 66;
  std::vector<Bytes> packets;
  std::vector<int> keyFrames;
  for (int frame = 0; frame < kFrames; ++frame) {
    SCOPED_TRACE(frame);
    Bytes packet = NextOfType(*engine, link::kVideoPacket);
    ASSERT_GT(packet.size(), 8u);
    std::vector<int> types = NalTypes(packet);
    ASSERT_FALSE(types.empty()) << "no Annex B start code";
    if (Has(types, kNalIdr)) {
      EXPECT_TRUE(IsSelfContainedKeyFrame(types));
      keyFrames.push_back(frame);
    }
    // One access unit: exactly one picture.
    std::vector<FramePtr> pictures = decoder.Decode(packet.data() + 8, packet.size() - 8);
    ASSERT_EQ(pictures.size(), 1u);
    const AVFrame& picture = *pictures[0];
    EXPECT_EQ(picture.width, 640);
    EXPECT_EQ(picture.height, 480);
    EXPECT_EQ(CodeAfterScaling(picture, 640, 480), frame);
    EXPECT_EQ(CodeAfterScaling(picture, 1280, 720), frame);
    EXPECT_EQ(CodeAfterScaling(picture, 320, 240), frame);
    EXPECT_EQ(CodeAsYuy2(picture, 320, 240), frame);
    packets.push_back(std::move(packet));
  }
  // Baseline profile (profile_idc 66 right after the SPS header byte).
  std::vector<int> first = NalTypes(packets[0]);
  ASSERT_TRUE(IsSelfContainedKeyFrame(first));
  const uint8_t spsStart[] = {0x00, 0x00, 0x01, 0x67};
  auto sps = std::search(packets[0].begin() + 8, packets[0].end(), std::begin(spsStart),
                         std::end(spsStart));
  ASSERT_LT(sps + 4, packets[0].end());
  EXPECT_EQ(*(sps + 4), 66);

  ASSERT_GE(keyFrames.size(), 2u);
  EXPECT_EQ(keyFrames[0], 0);
  for (size_t i = 1; i < keyFrames.size(); ++i) {
    EXPECT_LE(keyFrames[i] - keyFrames[i - 1], 60);
  }

  // A decoder that joins at the second key frame starts there.
  H264Decoder late;
  ASSERT_TRUE(late.Ok());
  const Bytes& join = packets[keyFrames[1]];
  std::vector<FramePtr> pictures = late.Decode(join.data() + 8, join.size() - 8);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(CodeAfterScaling(*pictures[0], 640, 480), keyFrames[1]);

  const int64_t received = zelvo::phone::MonotonicNanoseconds();

  // The log tells key frames apart too, and says of each picture the code
  // it shows and when it went to the link on CLOCK_MONOTONIC (the clock a
  // reader of the camera stamps its arrivals with): after the phone
  // started, before the test had read it, and in the order sent.
  int64_t previous = started;
  for (int frame = 0; frame < kFrames; ++frame) {
    SCOPED_TRACE(frame);
    std::optional<json> sent = phone->WaitFor(
        "sent", [](const json& e) { return e.value("message", "") == "video_packet"; });
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["frame"], frame);
    EXPECT_EQ((*sent)["key_frame"],
              std::find(keyFrames.begin(), keyFrames.end(), frame) != keyFrames.end());
    EXPECT_EQ((*sent)["code"], frame);
    EXPECT_FALSE(sent->contains("picture"));
    const int64_t at = sent->value("monotonic_ns", int64_t{-1});
    EXPECT_GE(at, previous);
    EXPECT_LE(at, received);
    previous = at;
  }
}

struct ModeChangeCase {
  const char* name;
  uint32_t width, height;
  float fps;
};

TEST_F(PhoneMediaTest, FormatRequestStartsAKeyFrameInTheNewMode) {
  const std::vector<ModeChangeCase> cases = {
      {"larger", 1280, 720, 30.0f},
      {"smaller and slower", 320, 240, 15.0f},
      {"the same mode again", 640, 480, 30.0f},
  };
  for (const ModeChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto phone = StartPhone({"--no-audio"});
    auto engine = OpenLink(*phone);
    engine->Send(FormatRequest(640, 480, 30.0f));
    H264Decoder decoder;
    ASSERT_TRUE(decoder.Ok());
    int frame = 0;
    for (; frame < 5; ++frame) {
      Bytes packet = NextOfType(*engine, link::kVideoPacket);
      ASSERT_EQ(decoder.Decode(packet.data() + 8, packet.size() - 8).size(), 1u);
    }
    engine->Send(FormatRequest(c.width, c.height, c.fps));
    ASSERT_TRUE(phone->WaitFor("stream_changed"));
    // Frames already on their way keep the old mode; the first of the new
    // mode is a key frame that starts with SPS and PPS. Frame numbers go on.
    bool changed = false;
    for (int i = 0; i < 30 && !changed; ++i, ++frame) {
      SCOPED_TRACE(frame);
      Bytes packet = NextOfType(*engine, link::kVideoPacket);
      ASSERT_GT(packet.size(), 8u);
      std::vector<FramePtr> pictures = decoder.Decode(packet.data() + 8, packet.size() - 8);
      ASSERT_EQ(pictures.size(), 1u);
      EXPECT_EQ(CodeAfterScaling(*pictures[0], 640, 480), frame);
      bool newSize = pictures[0]->width == static_cast<int>(c.width) &&
                     pictures[0]->height == static_cast<int>(c.height);
      bool key = IsSelfContainedKeyFrame(NalTypes(packet));
      if (c.width == 640) {
        // The same size: the request shows as the first key frame since the start.
        changed = key;
      } else {
        changed = newSize;
        if (changed) {
          EXPECT_TRUE(key);
        }
      }
    }
    EXPECT_TRUE(changed);
  }
}

TEST_F(PhoneMediaTest, OddSizeIsRefusedAndStreamingGoesOn) {
  auto phone = StartPhone({"--no-audio"});
  auto engine = OpenLink(*phone);
  engine->Send(FormatRequest(320, 240, 30.0f));
  ASSERT_TRUE(phone->WaitFor("stream_started"));
  engine->Send(FormatRequest(641, 481, 30.0f));
  std::optional<json> refused =
      phone->WaitFor("format_request", [](const json& e) { return e.value("width", 0) == 641; });
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["accepted"], false);
  EXPECT_FALSE((*refused)["reason"].get<std::string>().empty());
  // A frame the phone sent after refusing is still in the old mode.
  std::optional<json> after = phone->WaitFor(
      "sent", [](const json& e) { return e.value("message", "") == "video_packet"; });
  ASSERT_TRUE(after);
  const int later = (*after)["frame"].get<int>();
  H264Decoder decoder;
  ASSERT_TRUE(decoder.Ok());
  for (int frame = 0; frame <= later; ++frame) {
    SCOPED_TRACE(frame);
    Bytes packet = NextOfType(*engine, link::kVideoPacket);
    ASSERT_GT(packet.size(), 8u);
    std::vector<FramePtr> pictures = decoder.Decode(packet.data() + 8, packet.size() - 8);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0]->width, 320);
    EXPECT_EQ(pictures[0]->height, 240);
    EXPECT_EQ(CodeAfterScaling(*pictures[0], 320, 240), frame);
  }
}

// --- Video files and bit rates ---

// A recording to replay: the busy pattern, 320x240 at 20 frames a second (a
// rate a file must tell: libavformat assumes 25 for a raw stream that does
// not), one key frame, each picture carrying its index as frame code.
constexpr int kFilePictures = 24;
const std::vector<Bytes>& FilePictures() {
  static const std::vector<Bytes> units =
      zelvo::test::EncodePhoneStream(320, 240, 20.0f, kFilePictures, 1000000);
  return units;
}

// The Hello of a phone replaying that file: its one mode.
const Bytes kFileHello = {
    0x18, 0x00, 0x00, 0x0A,                                                  // 24 bytes, type 0x0A
    0x00, 0x00, 0x00, 0x00,                                                  // uint32 0
    0x01, 0x00, 0x00, 0x00,                                                  // count 1
    0x40, 0x01, 0x00, 0x00, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA0, 0x41,  // 320x240 @20
};

struct VideoFileCase {
  const char* name;
  bool mp4;  // remuxed into MP4 by the ffmpeg program, else the raw Annex B file
};

TEST_F(PhoneMediaTest, AVideoFileIsSentPictureByPictureLoopedInItsOwnMode) {
  ASSERT_EQ(FilePictures().size(), static_cast<size_t>(kFilePictures));
  for (const VideoFileCase c : {VideoFileCase{"Annex B", false}, VideoFileCase{"MP4", true}}) {
    SCOPED_TRACE(c.name);
    std::string path = environment_.Root() + "/recording.h264";
    ASSERT_TRUE(zelvo::test::WriteAnnexBFile(path, FilePictures()));
    if (c.mp4) {
      const std::string mp4 = environment_.Root() + "/recording.mp4";
      zelvo::test::CommandResult r = zelvo::test::RunProgram(
          "/usr/bin/ffmpeg", {"-loglevel", "error", "-y", "-i", path, "-c", "copy", mp4});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      path = mp4;
    }
    auto phone = StartPhone({"--video", path, "--no-audio"});
    auto engine = OpenLink(*phone, kFileHello);
    // Another size than the file's is refused, saying the file's.
    engine->Send(FormatRequest(640, 480, 30.0f));
    std::optional<json> refused =
        phone->WaitFor("format_request", [](const json& e) { return e.value("width", 0) == 640; });
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["accepted"], false);
    EXPECT_NE((*refused)["reason"].get<std::string>().find("320x240"), std::string::npos);

    engine->Send(FormatRequest(320, 240, 20.0f));
    H264Decoder decoder;
    ASSERT_TRUE(decoder.Ok());
    // Twice through the file and into a third round.
    const int sent = 2 * kFilePictures + 4;
    for (int i = 0; i < sent; ++i) {
      SCOPED_TRACE(i);
      Bytes packet = NextOfType(*engine, link::kVideoPacket);
      ASSERT_GT(packet.size(), 8u);
      const int index = i % kFilePictures;
      if (!c.mp4) {
        // The raw file's access units as they stand.
        EXPECT_TRUE(std::equal(packet.begin() + 8, packet.end(), FilePictures()[index].begin(),
                               FilePictures()[index].end()));
      }
      if (index == 0) {
        EXPECT_TRUE(IsSelfContainedKeyFrame(NalTypes(packet)));
      }
      std::vector<FramePtr> pictures = decoder.Decode(packet.data() + 8, packet.size() - 8);
      ASSERT_EQ(pictures.size(), 1u);
      EXPECT_EQ(CodeAfterScaling(*pictures[0], 320, 240), index);
      // The log names the file's picture; what its code shows, the
      // simulator cannot tell of a file.
      std::optional<json> logged = phone->WaitFor(
          "sent", [](const json& e) { return e.value("message", "") == "video_packet"; });
      ASSERT_TRUE(logged);
      EXPECT_EQ((*logged)["picture"], index);
      EXPECT_FALSE(logged->contains("code"));
      EXPECT_TRUE(logged->contains("monotonic_ns"));
    }
    // A new request starts the file again: picture 0 comes within the few
    // pictures already under way, not 20 pictures later.
    engine->Send(FormatRequest(320, 240, 20.0f));
    bool restarted = false;
    for (int i = 0; i < 4 && !restarted; ++i) {
      Bytes packet = NextOfType(*engine, link::kVideoPacket);
      ASSERT_GT(packet.size(), 8u);
      std::vector<FramePtr> pictures = decoder.Decode(packet.data() + 8, packet.size() - 8);
      ASSERT_EQ(pictures.size(), 1u);
      restarted = CodeAfterScaling(*pictures[0], 320, 240) == 0 &&
                  IsSelfContainedKeyFrame(NalTypes(packet));
    }
    EXPECT_TRUE(restarted);
  }
}

struct BadVideoFileCase {
  const char* name;
  std::string path;  // empty: a file in the test's folder holding `bytes`
  std::string bytes;
  const char* reason;  // part of the error message
};

TEST_F(PhoneMediaTest, AVideoFileThatIsMissingOrNotH264IsRefused) {
  ASSERT_EQ(FilePictures().size(), static_cast<size_t>(kFilePictures));
  // Every picture but the key frame: nothing a decoder could start from.
  std::string noKeyFrame;
  for (int i = 1; i < kFilePictures; ++i) {
    noKeyFrame.append(FilePictures()[i].begin(), FilePictures()[i].end());
  }
  const std::vector<BadVideoFileCase> cases = {
      {"missing", environment_.Root() + "/nosuch.h264", {}, "No such file"},
      {"a folder", environment_.Root(), {}, "Is a directory"},
      {"text", {}, "this is not a video\n", "not a video file"},
      {"empty", {}, "", "no decodable H.264"},
      {"GIF video", ZELVO_SOURCE_DIR "/assets/idle-animation.gif", {}, "gif, not H.264"},
      {"no key frame", {}, noKeyFrame, "no decodable H.264"},
  };
  for (const BadVideoFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.path;
    if (path.empty()) {
      path = environment_.Root() + "/bad.h264";
      std::ofstream(path, std::ios::binary) << c.bytes;
    }
    SimulatorProcess phone(With(kTestIdentity, {"--video", path}));
    EXPECT_EQ(phone.WaitExit(), 2);
    ASSERT_FALSE(phone.History().empty());
    const json& last = phone.History().back();
    EXPECT_EQ(last["event"], "error");
    const std::string message = last["message"].get<std::string>();
    EXPECT_EQ(message.rfind("--video: " + path + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_EQ(phone.IndexOf([](const json& e) { return e.value("event", "") == "listening"; }), -1);
  }
}

struct BitRateCase {
  int width, height;
  const char* bitrate;
  double bitsPerSecond;
};

TEST_F(PhoneMediaTest, BitRateHoldsTheBusyPatternNearTheAskedRate) {
  for (const BitRateCase& c :
       {BitRateCase{640, 360, "1500k", 1.5e6}, BitRateCase{1280, 720, "4M", 4e6}}) {
    SCOPED_TRACE(c.bitrate);
    const std::string mode = std::to_string(c.width) + "x" + std::to_string(c.height) + "@30";
    auto phone = StartPhone({"--bitrate", c.bitrate, "--modes", mode, "--no-audio"});
    auto engine = OpenLink(*phone, {});
    ASSERT_EQ(link::HeaderType(engine->ReadMessage().data()), link::kHello);
    engine->Send(
        FormatRequest(static_cast<uint32_t>(c.width), static_cast<uint32_t>(c.height), 30.0f));
    H264Decoder decoder;
    ASSERT_TRUE(decoder.Ok());
    // Three seconds of pictures: the rate control's one-second buffer
    // settles well within them.
    constexpr int kPictures = 90;
    double bytes = 0;
    for (int i = 0; i < kPictures; ++i) {
      SCOPED_TRACE(i);
      Bytes packet = NextOfType(*engine, link::kVideoPacket);
      ASSERT_GT(packet.size(), 8u);
      bytes += static_cast<double>(packet.size() - 8);
      std::vector<FramePtr> pictures = decoder.Decode(packet.data() + 8, packet.size() - 8);
      ASSERT_EQ(pictures.size(), 1u);
      // The frame code survives the busy scene around it.
      if (i % 10 == 0) {
        EXPECT_EQ(CodeAfterScaling(*pictures[0], c.width, c.height), i);
      }
    }
    // Bits per picture at 30 pictures a second, whatever the pace of the
    // test's reads.
    const double rate = bytes * 8 * 30 / kPictures;
    EXPECT_NEAR(rate, c.bitsPerSecond, 0.2 * c.bitsPerSecond);
  }
}

// --- Sound ---

// Writes a 48 kHz mono 16-bit WAV file of `seconds` of a `hertz` tone.
void WriteWav(const std::string& path, double hertz, double seconds, int rate = 48000,
              int channels = 1) {
  const uint32_t frames = static_cast<uint32_t>(seconds * rate);
  const uint32_t dataBytes = frames * 2 * channels;
  auto u32 = [](std::ofstream& o, uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::ofstream& o, uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
  std::ofstream o(path, std::ios::binary);
  o.write("RIFF", 4);
  u32(o, 36 + dataBytes);
  o.write("WAVEfmt ", 8);
  u32(o, 16);
  u16(o, 1);
  u16(o, static_cast<uint16_t>(channels));
  u32(o, static_cast<uint32_t>(rate));
  u32(o, static_cast<uint32_t>(rate * 2 * channels));
  u16(o, static_cast<uint16_t>(2 * channels));
  u16(o, 16);
  o.write("data", 4);
  u32(o, dataBytes);
  for (uint32_t i = 0; i < frames; ++i) {
    int16_t s = static_cast<int16_t>(
        std::lround(12000 * std::sin(2 * std::numbers::pi * hertz * i / rate)));
    for (int c = 0; c < channels; ++c) o.write(reinterpret_cast<const char*>(&s), 2);
  }
}

struct SoundCase {
  const char* name;
  double wavHertz;  // 0: the built-in tone
  double expectHertz;
};

TEST_F(PhoneMediaTest, SoundIsOpusIn20msPacketsOfTheToneOrTheWavFile) {
  const std::vector<SoundCase> cases = {
      {"built-in tone", 0, 440},
      {"WAV file", 1000, 1000},
  };
  for (const SoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--video", "placeholder"};
    if (c.wavHertz > 0) {
      // Shorter than the packets read: the file plays in a loop. A whole
      // number of periods keeps the loop seamless.
      std::string path = environment_.Root() + "/tone.wav";
      WriteWav(path, c.wavHertz, 0.25);
      args.insert(args.end(), {"--wav", path});
    }
    auto phone = StartPhone(args);
    auto engine = OpenLink(*phone);
    engine->Send(FormatRequest(640, 480, 30.0f));

    int error = 0;
    std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> decoder(
        opus_decoder_create(48000, 1, &error), opus_decoder_destroy);
    ASSERT_EQ(error, OPUS_OK);
    constexpr int kPackets = 30, kSkipped = 5;  // the first packets hold the codec's delay
    std::vector<int16_t> sound;
    float lastStamp = 0;
    for (int i = 0; i < kPackets; ++i) {
      SCOPED_TRACE(i);
      Bytes packet = NextOfType(*engine, link::kAudioPacket);
      ASSERT_GT(packet.size(), 8u);
      EXPECT_EQ(link::HeaderLength(packet.data()), packet.size());
      float stamp = link::GetF32(packet.data() + 4);
      if (i > 0) {
        EXPECT_NEAR(stamp - lastStamp, 0.02, 1e-4);
      }
      lastStamp = stamp;
      int16_t pcm[5760];
      int samples = opus_decode(decoder.get(), packet.data() + 8,
                                static_cast<opus_int32>(packet.size() - 8), pcm, 5760, 0);
      ASSERT_EQ(samples, 960);
      if (i >= kSkipped) sound.insert(sound.end(), pcm, pcm + samples);
    }
    int crossings = 0;
    double energy = 0;
    for (size_t i = 1; i < sound.size(); ++i) {
      if ((sound[i - 1] < 0) != (sound[i] < 0)) ++crossings;
      energy += static_cast<double>(sound[i]) * sound[i];
    }
    const double seconds = sound.size() / 48000.0;
    EXPECT_NEAR(crossings, 2 * c.expectHertz * seconds, 0.02 * 2 * c.expectHertz * seconds);
    EXPECT_GT(std::sqrt(energy / sound.size()), 4000.0);  // a tone, not silence
  }
}

TEST_F(PhoneMediaTest, NoAudioSendsVideoOnly) {
  auto phone = StartPhone({"--video", "placeholder", "--no-audio"});
  auto engine = OpenLink(*phone);
  engine->Send(FormatRequest(640, 480, 30.0f));
  // 40 frames take over a second, in which sound would send 50 packets.
  for (int i = 0; i < 40; ++i) {
    Bytes m = engine->ReadMessage();
    ASSERT_GE(m.size(), 4u);
    EXPECT_EQ(link::HeaderType(m.data()), link::kVideoPacket);
  }
}

struct BadWavCase {
  const char* name;
  int rate;
  int channels;
  std::string bytes;  // instead of a WAV file, when not empty
};

TEST_F(PhoneMediaTest, WavOtherThan48kHzMono16BitIsRefused) {
  const std::vector<BadWavCase> cases = {
      {"44.1 kHz", 44100, 1, {}},
      {"stereo", 48000, 2, {}},
      {"not RIFF", 0, 0, "this is not a sound file"},
      {"no samples", 0, 0,
       std::string(
           "RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\xbb\0\0\0\x77\x01\0\x02\0\x10\0"
           "data\0\0\0\0",
           44)},
  };
  for (const BadWavCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = environment_.Root() + "/bad.wav";
    if (c.bytes.empty()) {
      WriteWav(path, 440, 0.1, c.rate, c.channels);
    } else {
      std::ofstream(path, std::ios::binary) << c.bytes;
    }
    SimulatorProcess phone(With(kTestIdentity, {"--wav", path}));
    EXPECT_EQ(phone.WaitExit(), 2);
    ASSERT_FALSE(phone.History().empty());
    EXPECT_EQ(phone.History().back()["event"], "error");
    EXPECT_NE(phone.History().back()["message"].get<std::string>().find("--wav"),
              std::string::npos);
  }
}

// --- Pace ---

struct ClockCase {
  const char* offset;
  double factor;
};

TEST_F(PhoneMediaTest, ClockOffsetSpeedsUpOrSlowsDownSoundAndVideo) {
  const std::vector<ClockCase> cases = {{"0", 1.0}, {"50", 1.5}, {"-30", 0.7}};
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.offset);
    auto phone = StartPhone({"--video", "placeholder", "--clock-offset", c.offset});
    auto engine = OpenLink(*phone);
    engine->Send(FormatRequest(640, 480, 30.0f));
    // Skip the start, then count what arrives while 100 audio packets do.
    NextOfType(*engine, link::kAudioPacket);
    auto start = std::chrono::steady_clock::now();
    int audio = 0, video = 0;
    float firstStamp = 0, lastStamp = 0;
    while (audio < 100) {
      Bytes m = engine->ReadMessage();
      ASSERT_GE(m.size(), 8u);
      if (link::HeaderType(m.data()) == link::kVideoPacket) ++video;
      if (link::HeaderType(m.data()) == link::kAudioPacket) {
        lastStamp = link::GetF32(m.data() + 4);
        if (audio++ == 0) firstStamp = lastStamp;
      }
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The rates of a real clock are measured loosely: the three cases lie
    // far apart, a loaded machine's jitter does not.
    EXPECT_NEAR(audio / seconds, 50.0 * c.factor, 50.0 * c.factor * 0.15);
    EXPECT_NEAR(video / seconds, 30.0 * c.factor, 30.0 * c.factor * 0.15);
    // The stamps count the phone's own time: 20 ms per packet whatever the pace.
    EXPECT_NEAR(lastStamp - firstStamp, 99 * 0.02, 1e-3);
  }
}

// --pairs: frames come two at a time. On the phone's own clock the second
// of a pair is stamped with (just after) the first, and the pairs keep the
// mode's rate: two frame periods from one pair to the next.
TEST_F(PhoneMediaTest, PairsSendEachOddFrameRightAfterTheEvenOne) {
  auto phone = StartPhone({"--video", "placeholder", "--no-audio", "--pairs"});
  auto engine = OpenLink(*phone);
  engine->Send(FormatRequest(320, 240, 30.0f));
  std::vector<float> stamps;
  while (stamps.size() < 20)
    stamps.push_back(link::GetF32(NextOfType(*engine, link::kVideoPacket).data() + 4));
  for (size_t i = 0; i + 1 < stamps.size(); i += 2) {
    SCOPED_TRACE(i);
    EXPECT_GT(stamps[i + 1], stamps[i]);
    EXPECT_LT(stamps[i + 1] - stamps[i], 0.001);
  }
  // From the first pair to the last: 9 pairs of two frame periods each.
  EXPECT_NEAR(stamps[18] - stamps[0], 9 * 2 / 30.0, 2 / 30.0);
}

// --- Statistics ---

TEST_F(PhoneMediaTest, StatsLineEverySecondCountsWhatWasSentAndTheRoundTrips) {
  auto phone = StartPhone({"--video", "placeholder"});
  auto engine = OpenLink(*phone);
  engine->Send(FormatRequest(320, 240, 30.0f));
  // Ack every frame 30 ms after it arrived, so every round trip is at least that.
  constexpr double kAckDelayMs = 30;
  int acked = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
       std::chrono::steady_clock::now() < until;) {
    Bytes m = NextOfType(*engine, link::kVideoPacket);
    ASSERT_EQ(m.size(), 20u);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kAckDelayMs)));
    engine->Send({0x08, 0x00, 0x00, 0x09, m[4], m[5], m[6], m[7]});
    ++acked;
  }
  std::optional<json> stats = phone->WaitFor("stats", [](const json& e) {
    return e.value("rtt_samples", 0) > 0 && e.value("audio_packets_sent", 0) > 0;
  });
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["link"], 1);
  EXPECT_GT((*stats)["frames_sent"].get<int>(), 0);
  EXPECT_GT((*stats)["acks"].get<int>(), 0);
  EXPECT_EQ((*stats)["rtt_samples"], (*stats)["acks"]);  // every ack matched a frame
  EXPECT_GE((*stats)["rtt_median_ms"].get<double>(), kAckDelayMs);
  EXPECT_GE((*stats)["rtt_p99_ms"].get<double>(), (*stats)["rtt_median_ms"].get<double>());
  EXPECT_GE((*stats)["frames_sent_total"].get<int>(), (*stats)["frames_sent"].get<int>());

  // The intervals add up to the totals, and the totals to what the link sent.
  phone->Command("quit");
  EXPECT_EQ(phone->WaitExit(), 0);
  int frames = 0, acks = 0, audio = 0;
  json last;
  for (const json& e : phone->History()) {
    if (e.value("event", "") != "stats") continue;
    frames += e["frames_sent"].get<int>();
    acks += e["acks"].get<int>();
    audio += e["audio_packets_sent"].get<int>();
    last = e;
  }
  ASSERT_FALSE(last.is_null());
  EXPECT_EQ(last["frames_sent_total"], frames);
  EXPECT_EQ(last["acks_total"], acks);
  EXPECT_EQ(last["audio_packets_sent_total"], audio);
  long disconnectedAt =
      phone->IndexOf([](const json& e) { return e.value("event", "") == "disconnected"; });
  ASSERT_GE(disconnectedAt, 0);
  const json& end = phone->History()[static_cast<size_t>(disconnectedAt)];
  EXPECT_LE(frames, end["frames_sent"].get<int>());
  EXPECT_LE(acks, acked);
}

TEST_F(PhoneMediaTest, StatsBeforeStreamingHaveNoRoundTrip) {
  auto phone = StartPhone({});
  auto engine = OpenLink(*phone);
  std::optional<json> stats = phone->WaitFor("stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["frames_sent"], 0);
  EXPECT_EQ((*stats)["audio_packets_sent"], 0);
  EXPECT_EQ((*stats)["rtt_samples"], 0);
  EXPECT_TRUE((*stats)["rtt_median_ms"].is_null());
  EXPECT_TRUE((*stats)["rtt_p99_ms"].is_null());
}

}  // namespace

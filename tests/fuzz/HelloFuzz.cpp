// The phone's hellos: a Hello (type 0x0A) or BasicHello (type 0x03) of any
// body, dispatched as a framed message. A Hello's mode list is read as the
// engine reads it and the mode to ask for is chosen from it; every reply must
// be whole. Input: 1 byte picks the hello and the wanted format, then the
// message body after its header.
//   ./fuzz-hello -max_total_time=600 corpus tests/fuzz/hello-corpus
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "engine/VideoModes.h"
#include "link/PhoneLink.h"
#include "link/WireFormat.h"
#include "unit/FakeTransport.h"

namespace zelvo::link {
namespace {

using engine::VideoMode;

bool AcceptedSize(const VideoMode& m) {
  static constexpr uint32_t kSizes[][2] = {{640, 360},  {640, 480},   {960, 540},  {1280, 720},
                                           {1280, 960}, {1920, 1080}, {3840, 2160}};
  return std::any_of(std::begin(kSizes), std::end(kSizes),
                     [&](const auto& s) { return s[0] == m.width && s[1] == m.height; });
}

class HelloLink : public PhoneLink {
 public:
  HelloLink() : PhoneLink(1) {}
  void LinkLost(bool) override {}
  void OnBasicHello(Transport&, const uint8_t*, int32_t) override { ++basicHellos; }
  void OnHello(Transport& t, const uint8_t* m, int32_t n) override {
    ++hellos;
    std::vector<VideoMode> modes = engine::ModesFromHello(m, n);
    // The accepted records of the message, in order of area; the default
    // mode alone when there is none. No record beyond the message is read.
    FUZZ_CHECK(!modes.empty());
    uint32_t count = n >= 12 ? GetU32(m + 8) : 0;
    uint32_t fit = n >= 12 ? static_cast<uint32_t>(n - 12) / 12 : 0;
    size_t accepted = 0;
    for (uint32_t i = 0; i < std::min(count, fit); ++i) {
      VideoMode r{GetU32(m + 12 + 12 * i), GetU32(m + 16 + 12 * i), GetF32(m + 20 + 12 * i)};
      if (AcceptedSize(r)) ++accepted;
    }
    if (accepted == 0) {
      FUZZ_CHECK(modes.size() == 1 && modes[0] == engine::kDefaultMode);
    } else {
      FUZZ_CHECK(modes.size() == accepted);
    }
    for (size_t i = 0; i < modes.size(); ++i) {
      FUZZ_CHECK(AcceptedSize(modes[i]));
      if (i > 0) {
        FUZZ_CHECK(uint64_t{modes[i - 1].width} * modes[i - 1].height <=
                   uint64_t{modes[i].width} * modes[i].height);
      }
    }
    VideoMode chosen = engine::ChooseMode(formatIndex, modes, wanted);
    bool offered = std::any_of(modes.begin(), modes.end(), [&](const VideoMode& x) {
      return x.width == chosen.width && x.height == chosen.height;
    });
    FUZZ_CHECK(offered || chosen == engine::kDefaultMode);
    auto request = BuildFormatRequest(chosen.width, chosen.height, chosen.fps);
    t.Send(request.data(), static_cast<int32_t>(request.size()));
  }

  int32_t formatIndex = 0;
  engine::WantedFormat wanted{640, 480, 30.0f};
  int hellos = 0, basicHellos = 0;
};

}  // namespace
}  // namespace zelvo::link

using namespace zelvo::link;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > static_cast<size_t>(kMaxMessageLength) - 4) return 0;
  const bool basic = (data[0] & 0x80) != 0;
  static HelloLink link;
  link.hellos = link.basicHellos = 0;
  // Fixed formats 1..8 and automatic ones with wanted sizes a reader may ask.
  static constexpr zelvo::engine::WantedFormat kWanted[] = {
      {640, 480, 30.0f},   {1280, -720, 60.0f}, {1920, 1080, 25.0f}, {0, 0, 0.0f},
      {3840, 2160, 30.0f}, {1, 100000, 1e9f},   {-5, 7, -1.0f},      {2560, 1440, 30.0f}};
  link.formatIndex = data[0] & 0x0F;
  link.wanted = kWanted[(data[0] >> 4) & 0x07];

  std::vector<uint8_t> m(4 + size - 1);
  PutU32(m.data(), HeaderWord(basic ? kBasicHello : kHello, static_cast<uint32_t>(m.size())));
  std::memcpy(m.data() + 4, data + 1, size - 1);
  zelvo::test::FakeTransport phone(&link);
  link.Message(phone, m.data(), static_cast<int32_t>(m.size()));

  std::vector<std::vector<uint8_t>> sent = phone.Sent();
  if (basic) {
    // The stored failure (none here), then the reply.
    FUZZ_CHECK(link.basicHellos == 1 && link.hellos == 0);
    FUZZ_CHECK(sent.size() == 1 && sent[0].size() == 4 &&
               GetU32(sent[0].data()) == HeaderWord(kBasicHelloReply, 4));
  } else {
    // The identity, then the request the mode choice made.
    FUZZ_CHECK(link.hellos == 1 && link.basicHellos == 0);
    FUZZ_CHECK(sent.size() == 2 && sent[0].size() == 12 &&
               GetU32(sent[0].data()) == HeaderWord(kHelloReply, 12) && sent[1].size() == 24);
  }
  return 0;
}

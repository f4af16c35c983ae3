// The phone link's receive side as one transport's thread runs it: the bytes
// of a connection, in reads of sizes the input chooses, framed by the
// MessageFramer (which both the TCP and the usbmuxd transports read through)
// and dispatched by PhoneLink to the engine's hooks, which answer on the
// transport. Input: 2 bytes that pick the read sizes, then the stream.
//   ./fuzz-link -max_total_time=600 corpus tests/fuzz/link-corpus
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "link/MessageFramer.h"
#include "link/PhoneDirectory.h"
#include "link/PhoneLink.h"
#include "link/WireFormat.h"
#include "media/AudioDecoder.h"
#include "unit/FakeTransport.h"

namespace zelvo::link {
namespace {

// The engine side: every hook checks that what it is given lies inside the
// message being dispatched and fits its layout.
class CheckingLink : public PhoneLink {
 public:
  CheckingLink() : PhoneLink(1) {}

  const uint8_t* message = nullptr;
  int32_t length = 0;
  int firstMessages = 0;
  int messages = 0;

  void FirstMessage(Transport& t) override {
    FUZZ_CHECK(messages == 0 && firstMessages == 0);
    ++firstMessages;
    PhoneLink::FirstMessage(t);
  }
  void Message(Transport& t, const uint8_t* m, int32_t n) override {
    FUZZ_CHECK(firstMessages == 1);
    ++messages;
    message = m;
    length = n;
    PhoneLink::Message(t, m, n);
  }

  void LinkLost(bool) override {}
  void OnBasicHello(Transport&, const uint8_t* m, int32_t n) override { Same(m, n); }
  void OnHello(Transport&, const uint8_t* m, int32_t n) override { Same(m, n); }
  void OnControl(int32_t, int32_t) override { FUZZ_CHECK(length >= 12); }
  void OnUiRelayA(const uint8_t* m) override { Relay(m); }
  void OnUiRelayB(const uint8_t* m) override { Relay(m); }
  void OnUiRelayC(const uint8_t* m) override { Relay(m); }
  void OnUiRelayD(const uint8_t* m) override { Relay(m); }
  void OnVideo(const uint8_t* data, int32_t n, float) override {
    FUZZ_CHECK(data == message + 8 && n == length - 8 && n >= 0);
  }
  void OnAudioSamples(const int16_t*, int32_t bytes) override {
    FUZZ_CHECK(bytes > 0 && bytes <= media::AudioDecoder::kMaxSamples * 2);
  }
  void OnType09(const uint8_t* m, int32_t n) override { Same(m, n); }
  void OnType05(const uint8_t* m, int32_t n) override { Same(m, n); }
  void OnType0E(const uint8_t* m, int32_t n) override { Same(m, n); }

 private:
  void Same(const uint8_t* m, int32_t n) const { FUZZ_CHECK(m == message && n == length); }
  void Relay(const uint8_t* m) const { FUZZ_CHECK(m == message && length >= 20); }
};

// What the engine may say on the link while it is only answering: the two
// hello replies and the error report, each whole.
void CheckReply(const std::vector<uint8_t>& m) {
  FUZZ_CHECK(m.size() >= 4 && HeaderLength(m.data()) == m.size());
  switch (HeaderType(m.data())) {
    case kBasicHelloReply:
      FUZZ_CHECK(m.size() == 4);
      break;
    case kHelloReply:
      FUZZ_CHECK(m.size() == 12 && GetU32(m.data() + 4) == kHostIdentityFirst &&
                 GetU32(m.data() + 8) == kHostIdentitySecond);
      break;
    case kErrorReport:
      FUZZ_CHECK(m.size() == 268 && m[267] == 0);
      break;
    default:
      FUZZ_CHECK(!"an unexpected message was sent");
  }
}

// Three entries that announcements may rename: one of the transport's id,
// one of a small id, one of another.
void FillDirectory() {
  PhoneDirectory& d = PhoneDirectory::Instance();
  d.Clear();
  platform::SocketAddress4 a{};
  a.sin_family = platform::kFamilyIPv4;
  for (uint8_t first : {0x10, 0x03, 0xA5}) {
    PhoneId id;
    id.bytes[0] = first;
    d.PhoneFound(id, kKindDefault, "", reinterpret_cast<const platform::SocketAddress*>(&a),
                 platform::ToNetworkOrder(kPhonePort), nullptr);
  }
}

}  // namespace
}  // namespace zelvo::link

using namespace zelvo::link;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint32_t seed = static_cast<uint32_t>(data[0]) << 8 | data[1];
  const uint8_t* stream = data + 2;
  const size_t total = size - 2;

  static MessageFramer framer;  // 4 MB: made once, reset per input
  static CheckingLink link;
  framer.Reset();
  FillDirectory();
  zelvo::test::FakeTransport phone(&link);
  PhoneId id;
  id.bytes[0] = 0x10;
  phone.SetId(id);
  link.firstMessages = link.messages = 0;

  // Reads of 1 to 64 bytes (never more than the framer asks for), or whole
  // asks when the seed's low bits are zero.
  const uint32_t largest = (seed & 0x3F) + 1;
  uint32_t state = seed | 1;
  size_t at = 0;
  size_t delivered = 0;  // bytes of the stream handed on in whole messages
  for (;;) {
    uint8_t* into = nullptr;
    uint32_t count = 0;
    if (!framer.NextRead(&into, &count)) {
      // Only a whole header announcing too much stops the stream.
      FUZZ_CHECK(at - delivered == 4 &&
                 HeaderLength(stream + delivered) > static_cast<uint32_t>(kMaxMessageLength));
      // As the transports do; later hellos then carry it in an error report.
      framer.RecordOverLong(zelvo::trail::site::kTcpOverLong);
      break;
    }
    FUZZ_CHECK(count > 0 && into == framer.Message() + (at - delivered));
    if (at == total) break;
    state = state * 1103515245u + 12345u;
    uint32_t piece = largest == 1 ? count : 1 + (state >> 16) % largest;
    if (piece > count) piece = count;
    if (piece > total - at) piece = static_cast<uint32_t>(total - at);
    std::memcpy(into, stream + at, piece);
    at += piece;
    if (framer.Received(piece)) {
      // One message: its header's length, at least the header itself.
      uint32_t expected = HeaderLength(stream + delivered);
      if (expected < 4) expected = 4;
      FUZZ_CHECK(static_cast<uint32_t>(framer.Length()) == expected && at - delivered == expected &&
                 std::memcmp(framer.Message(), stream + delivered, expected) == 0);
      int before = link.messages;
      framer.Deliver(&link, phone);
      FUZZ_CHECK(link.messages == before + 1);
      delivered = at;
    }
  }
  for (const auto& m : phone.Sent()) CheckReply(m);
  return 0;
}

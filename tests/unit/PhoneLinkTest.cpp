/*
 * Feeds hand-built wire messages to a PhoneLink and checks which hooks ran, what was sent back and
 * what the phone directory holds afterwards. Bytes go from Msg through Deliver into the link's
 * dispatcher; hooks append text to link.calls, while replies collect in phone.Sent(). Comparing
 * whole call lists checks order and also that ignored messages left no trace. The directory is one
 * instance shared by all tests, so the fixture clears it before and after each one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeTransport.h"
#include "link/PhoneLink.h"
#include "link/WireFormat.h"
#include "support/TestEnvironment.h"
#include "trail/ErrorTrail.h"

namespace zelvo::link {
namespace {

// An engine-side link that records which hooks the dispatcher called.
class RecordingLink : public PhoneLink {
 public:
  RecordingLink() : PhoneLink(1) {}
  void DirectoryChanged() override { calls.push_back("changed"); }
  void LinkLost(bool failed) override { calls.push_back(failed ? "lost failed" : "lost"); }
  void OnBasicHello(Transport&, const uint8_t*, int32_t) override { calls.push_back("basic"); }
  void OnHello(Transport&, const uint8_t*, int32_t length) override {
    calls.push_back("hello " + std::to_string(length));
  }
  void OnControl(int32_t n, int32_t v) override {
    calls.push_back("control " + std::to_string(n) + " " + std::to_string(v));
  }
  void OnUiRelayB(const uint8_t* m) override {
    // Offsets count from the start of the message, header included: m + 4 is body byte 0 and m +
    // 16 is body byte 12.
    calls.push_back("relayB " + std::to_string(GetF32(m + 4)) + " " +
                    std::to_string(GetI32(m + 16)));
  }
  // Here the header and the 4-byte stamp are already stripped, so a 6-byte body arrives as length
  // 2. data[0] is read unconditionally, so a test's video needs at least one byte after the stamp.
  void OnVideo(const uint8_t* data, int32_t length, float stamp) override {
    calls.push_back("video " + std::to_string(length) + " " + std::to_string(stamp) + " " +
                    std::to_string(data[0]));
  }
  std::vector<std::string> calls;
};

// The size in the header word counts the header itself: an empty body gives 4, an 8-byte body 12.
std::vector<uint8_t> Msg(uint8_t type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> m(4 + body.size());
  PutU32(m.data(), HeaderWord(type, static_cast<uint32_t>(m.size())));
  for (size_t i = 0; i < body.size(); ++i) m[4 + i] = body[i];
  return m;
}

class PhoneLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { PhoneDirectory::Instance().Clear(); }
  void TearDown() override { PhoneDirectory::Instance().Clear(); }
  void Deliver(const std::vector<uint8_t>& m) {
    link.Message(phone, m.data(), static_cast<int32_t>(m.size()));
  }
  std::vector<uint8_t> Sent(size_t i) { return phone.Sent().at(i); }

  test::TestEnvironment env;
  RecordingLink link;
  // Holds a pointer to link, so it must stay declared after it: built later, destroyed first.
  test::FakeTransport phone{&link};
};

TEST_F(PhoneLinkTest, HelloIsAnsweredWithIdentityThenTheStoredFailure) {
  trail::Record("s", 187);
  Deliver(Msg(kHello, std::vector<uint8_t>(8, 0)));
  ASSERT_EQ(phone.Sent().size(), 2u);
  // The header has the size, 12, in its low byte and the type, 0x11, in its top byte; two
  // little-endian values, 12 and 7, follow.
  EXPECT_EQ(Sent(0), (std::vector<uint8_t>{0x0C, 0, 0, 0x11, 12, 0, 0, 0, 7, 0, 0, 0}));
  EXPECT_EQ(Sent(1).size(), 268u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Sent(1).data() + 12)), "we:s:187");
  // Unlike the video hook, this one gets the full message length: 4 header bytes plus 8 of body.
  EXPECT_EQ(link.calls, std::vector<std::string>{"hello 12"});
  // Reported once: the next hello finds nothing stored.
  Deliver(Msg(kHello, std::vector<uint8_t>(8, 0)));
  // Two messages from the first hello plus one identity reply.
  EXPECT_EQ(phone.Sent().size(), 3u);
}

TEST_F(PhoneLinkTest, BasicHelloGetsItsReplyAfterTheHook) {
  Deliver(Msg(kBasicHello, {}));
  ASSERT_EQ(phone.Sent().size(), 1u);
  EXPECT_EQ(Sent(0), (std::vector<uint8_t>{4, 0, 0, 0x04}));
  EXPECT_EQ(link.calls, std::vector<std::string>{"basic"});
}

TEST_F(PhoneLinkTest, DispatchAndShortMessages) {
  float stamp = 2.5f;
  std::vector<uint8_t> video(4);
  std::memcpy(video.data(), &stamp, 4);
  video.push_back(0x65);
  video.push_back(0x66);
  Deliver(Msg(kVideoPacket, video));
  Deliver(Msg(kControl, {5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  Deliver(Msg(kControl, {5, 0, 0, 0}));  // too short for its value: ignored
  std::vector<uint8_t> relay(16, 0);
  float a = 1.5f;
  std::memcpy(relay.data(), &a, 4);
  relay[12] = 9;
  Deliver(Msg(kUiRelayB, relay));
  Deliver(Msg(kUiRelayB, {1, 2, 3}));  // short: ignored
  Deliver(Msg(0x0D, {1, 2, 3, 4}));
  Deliver(Msg(0x42, {}));  // unknown type
  // Of seven messages only three reach a hook. 0x65 shows as 101, and four 0xFF bytes read as a
  // signed -1.
  EXPECT_EQ(link.calls, (std::vector<std::string>{"video 2 2.500000 101", "control 5 -1",
                                                  "relayB 1.500000 9"}));
  EXPECT_TRUE(phone.Sent().empty());
}

TEST_F(PhoneLinkTest, GoodbyeSetsIdleAndLosesTheLinkButMoreVideoStillFlows) {
  PhoneId id;
  id.bytes[0] = 0x33;
  phone.SetId(id);
  PhoneDirectory::Instance().PhoneForwarded(id, 2, "", 4600, nullptr);
  {
    std::lock_guard<std::mutex> lock(PhoneDirectory::Instance().Lock());
    // Starting from Live makes the goodbye a real state change, which "changed" reports. The lock
    // ends with this block, leaving the mutex free when the goodbye updates the entry.
    PhoneDirectory::Instance().Find(id)->state = PhoneState::Live;
  }
  Deliver(Msg(kGoodbye, {}));
  Deliver(Msg(kVideoPacket, {0, 0, 0, 0, 7}));
  EXPECT_EQ(link.calls, (std::vector<std::string>{"changed", "lost", "video 1 0.000000 7"}));
  std::lock_guard<std::mutex> lock(PhoneDirectory::Instance().Lock());
  EXPECT_EQ(PhoneDirectory::Instance().Find(id)->state, PhoneState::Idle);
}

TEST_F(PhoneLinkTest, AnnouncementRenamesEntriesOfEitherId) {
  PhoneId announced, carrier, other;
  announced.bytes[0] = 1;
  carrier.bytes[0] = 2;
  other.bytes[0] = 3;
  phone.SetId(carrier);
  auto& dir = PhoneDirectory::Instance();
  dir.PhoneForwarded(announced, 7, "old", 4600, nullptr);
  dir.PhoneForwarded(carrier, 7, "old", 4601, nullptr);
  dir.PhoneForwarded(other, 7, "old", 4602, nullptr);
  // 16 bytes of id, 4 of kind and 256 of name.
  std::vector<uint8_t> body(276, 0);
  std::memcpy(body.data(), announced.bytes.data(), 16);
  body[16] = 2;                             // kind
  std::memset(body.data() + 20, 'N', 256);  // a name with no terminator
  Deliver(Msg(kPhoneAnnouncement, body));
  // Two entries are updated, yet the hook runs once.
  EXPECT_EQ(link.calls, std::vector<std::string>{"changed"});
  std::lock_guard<std::mutex> lock(dir.Lock());
  EXPECT_EQ(dir.Find(announced)->kind, 2u);
  EXPECT_EQ(dir.Find(carrier)->kind, 2u);
  // All 256 name bytes are 'N', but only 255 are kept.
  EXPECT_EQ(dir.Find(announced)->name, std::string(255, 'N'));
  EXPECT_EQ(dir.Find(other)->name, "old");
}

TEST_F(PhoneLinkTest, EndOfALinkToASmallIdCountsAsFailure) {
  struct Case {
    uint8_t first, last;
    // The first byte alone does not decide: 3 fails with byte 15 at zero, but ends Idle once byte
    // 15 is 1. With byte 15 at zero, the limit lies between 4 and 5.
    PhoneState want;
  } cases[] = {{3, 0, PhoneState::LinkFailed},
               {4, 0, PhoneState::LinkFailed},
               {5, 0, PhoneState::Idle},
               {3, 1, PhoneState::Idle}};
  for (const Case& c : cases) {
    PhoneId id;
    id.bytes[0] = c.first;
    id.bytes[15] = c.last;
    PhoneDirectory::Instance().PhoneForwarded(id, 2, "", 4600, nullptr);
    test::FakeTransport t(&link);
    t.SetId(id);
    link.Ended(t);
    std::lock_guard<std::mutex> lock(PhoneDirectory::Instance().Lock());
    EXPECT_EQ(PhoneDirectory::Instance().Find(id)->state, c.want) << int(c.first);
  }
}

}  // namespace
}  // namespace zelvo::link

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FakeTransport.h"
#include "TransportRecorder.h"
#include "link/MessageFramer.h"
#include "support/TestEnvironment.h"

namespace zelvo::link {
namespace {

// Feeds `stream` to the framer in reads of at most `largest` bytes (and
// never more than it asks for), delivering each complete message. Returns
// the read sizes the framer asked for, in order.
std::vector<uint32_t> Feed(MessageFramer& framer, const std::vector<uint8_t>& stream,
                           uint32_t largest, LinkListener* listener, Transport& transport) {
  std::vector<uint32_t> asked;
  size_t at = 0;
  while (at < stream.size()) {
    uint8_t* into = nullptr;
    uint32_t count = 0;
    if (!framer.NextRead(&into, &count)) break;
    asked.push_back(count);
    uint32_t n = std::min<uint32_t>({count, largest, static_cast<uint32_t>(stream.size() - at)});
    std::memcpy(into, stream.data() + at, n);
    at += n;
    if (framer.Received(n)) framer.Deliver(listener, transport);
  }
  return asked;
}

TEST(MessageFramer, AsksForTheRestOfTheHeaderThenTheRestOfTheMessage) {
  const std::vector<uint8_t> stream = {
      0x0C, 0x00, 0x00, 0x10,  // Control, 12 bytes
      0x04, 0x00, 0x00, 0x00,  //   control number 4
      0xF9, 0xFF, 0xFF, 0xFF,  //   value -7
      0x02, 0x00, 0x00, 0x10,  // length 2: a 4-byte message of type 0x10
      0x00, 0x00, 0x00, 0x02,  // length 0: a 4-byte Goodbye
  };
  test::TransportRecorder recorder;
  test::FakeTransport phone;
  MessageFramer framer;
  // Reads of 2 bytes: the header comes in two halves; the body is asked for
  // whole (8), then what is left of it (6, 4, 2); nothing beyond the message.
  std::vector<uint32_t> asked = Feed(framer, stream, 2, &recorder, phone);
  EXPECT_EQ(asked, (std::vector<uint32_t>{4, 2, 8, 6, 4, 2, 4, 2, 4, 2}));
  EXPECT_EQ(recorder.Events(),
            (std::vector<std::string>{"first", "message", "message", "message"}));
  EXPECT_EQ(recorder.Messages(),
            (std::vector<std::vector<uint8_t>>{{stream.begin(), stream.begin() + 12},
                                               {stream.begin() + 12, stream.begin() + 16},
                                               {stream.begin() + 16, stream.end()}}));
}

TEST(MessageFramer, FirstMessageComesOncePerConnection) {
  const std::vector<uint8_t> twoGoodbyes = {0x04, 0x00, 0x00, 0x02, 0x04, 0x00, 0x00, 0x02};
  test::TransportRecorder recorder;
  test::FakeTransport phone;
  MessageFramer framer;
  Feed(framer, twoGoodbyes, 64, &recorder, phone);
  framer.Reset();  // a new connection
  Feed(framer, twoGoodbyes, 64, &recorder, phone);
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"first", "message", "message", "first",
                                                         "message", "message"}));
}

TEST(MessageFramer, HeaderAnnouncingMoreThanTheLimitStopsTheStream) {
  struct Case {
    std::vector<uint8_t> header;
    bool accepted;
    std::string trail;
  };
  const Case cases[] = {
      {{0x00, 0x09, 0x3D, 0x08}, true, ""},                      // 4,000,000 bytes, type 8
      {{0x01, 0x09, 0x3D, 0x08}, false, "we:so.4000001.8:177"},  // one more
      {{0x40, 0x4B, 0x4C, 0x07}, false, "we:so.5000000.7:177"},  // 5,000,000, type 7
  };
  for (const Case& c : cases) {
    test::TestEnvironment env;
    MessageFramer framer;
    uint8_t* into = nullptr;
    uint32_t count = 0;
    ASSERT_TRUE(framer.NextRead(&into, &count));
    std::memcpy(into, c.header.data(), 4);
    EXPECT_FALSE(framer.Received(4));
    EXPECT_EQ(framer.NextRead(&into, &count), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(count, 4000000u - 4);
    } else {
      framer.RecordOverLong(trail::site::kUsbmuxOverLong);
    }
    std::string stored = env.StoredTrail();
    EXPECT_EQ(stored.empty() ? "" : stored.substr(4, stored.size() - 5), c.trail);
  }
}

}  // namespace
}  // namespace zelvo::link

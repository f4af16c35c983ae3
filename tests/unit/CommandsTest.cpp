/*
 * Checks the exact bytes of outbound link messages against literal byte lists. One test runs a
 * table of control and value pairs through ButtonControl, including controls for which no message
 * results; the other calls the builders directly. The V overloads turn fixed-size messages into
 * vectors, so both tests compare whole messages, header included. Multi-byte fields are expected
 * low byte first, so a change of layout or byte order fails here.
 */
#include <gtest/gtest.h>

#include <vector>

#include "link/Commands.h"

namespace zelvo::link {
namespace {

// One overload per message size; a builder returning another size needs its own overload or an
// in-place copy.
std::vector<uint8_t> V(const Message<12>& m) {
  return {m.begin(), m.end()};
}
std::vector<uint8_t> V(const Message<24>& m) {
  return {m.begin(), m.end()};
}
std::vector<uint8_t> V(const Message<8>& m) {
  return {m.begin(), m.end()};
}

struct ButtonCase {
  int32_t control, value;
  std::vector<uint8_t> bytes;  // empty: nothing is sent
};

TEST(ButtonControl, ValueTable) {
  // Controls 7 and 8 expect value / 10000 as a float: 2500 gives 0.25f, bytes 00 00 80 3E. They
  // differ below zero: 7 turns any tested negative into -1.0f, while 8 keeps the scale, so -2500
  // gives -0.25f.
  const ButtonCase cases[] = {
      // header 0C 00 00 10 | control | value
      {7, -1, {0x0C, 0, 0, 0x10, 7, 0, 0, 0, 0x00, 0x00, 0x80, 0xBF}},     // -1.0f
      {7, -5, {0x0C, 0, 0, 0x10, 7, 0, 0, 0, 0x00, 0x00, 0x80, 0xBF}},     // negative: -1.0f
      {7, 2500, {0x0C, 0, 0, 0x10, 7, 0, 0, 0, 0x00, 0x00, 0x80, 0x3E}},   // 0.25f
      {8, -2500, {0x0C, 0, 0, 0x10, 8, 0, 0, 0, 0x00, 0x00, 0x80, 0xBE}},  // -0.25f
      {2, 1, {0x0C, 0, 0, 0x10, 2, 0, 0, 0, 0, 0, 0, 0}},                  // always 0
      {3, 9, {0x0C, 0, 0, 0x10, 3, 0, 0, 0, 0, 0, 0, 0}},
      {5, 9, {0x0C, 0, 0, 0x10, 5, 0, 0, 0, 0, 0, 0, 0}},
      {10, 9, {0x0C, 0, 0, 0x10, 10, 0, 0, 0, 0, 0, 0, 0}},
      {4, -3, {0x0C, 0, 0, 0x10, 4, 0, 0, 0, 0xFD, 0xFF, 0xFF, 0xFF}},  // unchanged
      {6, 300, {0x0C, 0, 0, 0x10, 6, 0, 0, 0, 0x2C, 0x01, 0, 0}},
      {9, 1, {0x0C, 0, 0, 0x10, 9, 0, 0, 0, 1, 0, 0, 0}},
      {11, 5, {0x0C, 0, 0, 0x10, 11, 0, 0, 0, 2, 0, 0, 0}},  // always 2
      {0, 1, {}},
      {1, 1, {}},
      {12, 1, {}},
      {-3, 1, {}},
  };
  for (const ButtonCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "control " << c.control << " value " << c.value);
    auto m = ButtonControl(c.control, c.value);
    if (c.bytes.empty()) {
      EXPECT_FALSE(m.has_value());
    } else {
      // ASSERT leaves the test here, so an empty optional is never dereferenced below; later rows
      // are then not run.
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(V(*m), c.bytes);
    }
  }
}

TEST(OutboundMessages, BytesOnTheWire) {
  // FormatRequest 1280 x 720 at 30: header, 1, 1, width, height, float 30.0
  EXPECT_EQ(V(BuildFormatRequest(1280, 720, 30.0f)),
            (std::vector<uint8_t>{0x18, 0,    0, 0x0B, 1,    0,    0, 0, 1,    0,    0,    0,
                                  0x00, 0x05, 0, 0,    0xD0, 0x02, 0, 0, 0x00, 0x00, 0xF0, 0x41}));
  // Focus (0.5, 1.0): header 0C 00 00 12, two floats
  EXPECT_EQ(V(BuildFocus(0.5f, 1.0f)),
            (std::vector<uint8_t>{0x0C, 0, 0, 0x12, 0, 0, 0, 0x3F, 0, 0, 0x80, 0x3F}));
  // FrameAck echoes the stamp's bits, here a NaN payload that arithmetic would change
  float stamp;
  // Exponent bits all set and the top mantissa bit clear make this a signalling NaN, which
  // arithmetic would typically turn into 0x7FE00001.
  uint32_t bits = 0x7FA00001;
  // Copies the bits; a plain assignment would convert the integer to a float of about 2.1e9.
  std::memcpy(&stamp, &bits, 4);
  EXPECT_EQ(V(BuildFrameAck(stamp)),
            (std::vector<uint8_t>{0x08, 0, 0, 0x09, 0x01, 0x00, 0xA0, 0x7F}));
  // HelloReply carries the host identity 12, 7
  EXPECT_EQ(V(BuildHelloReply()),
            (std::vector<uint8_t>{0x0C, 0, 0, 0x11, 12, 0, 0, 0, 7, 0, 0, 0}));
  // This reply is a bare four-byte header, a size V does not take.
  auto basic = BuildBasicHelloReply();
  EXPECT_EQ(std::vector<uint8_t>(basic.begin(), basic.end()),
            (std::vector<uint8_t>{0x04, 0, 0, 0x04}));
  // Driver control reports: value 4 unchanged, switch 2 as 0/1
  EXPECT_EQ(V(BuildControlInt(2, 1)),
            (std::vector<uint8_t>{0x0C, 0, 0, 0x10, 2, 0, 0, 0, 1, 0, 0, 0}));
}

}  // namespace
}  // namespace zelvo::link

// zelvo-phone driven as a program: each test starts it on 127.0.0.1 with
// ports chosen by the system, plays the engine over a plain socket and reads
// the simulator's JSON lines.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SimulatorHarness.h"
#include "link/WireFormat.h"

namespace {

using namespace zelvo::phonetest;

// Runs the simulator as a separate process and checks it from two sides, the bytes on its sockets
// and the JSON events it prints. A typical test starts a phone, opens a link as the engine, sends
// commands or messages, then compares the reply byte for byte and waits for the matching event.
// Where the point is that nothing was sent, a test either provokes a known message and expects it
// next, or closes the link and expects no bytes left over. The --no-stream switch in many tests
// keeps video packets from getting in between.
class PhoneSimulatorTest : public SimulatorTest {};

// --- The announcement and the opening of a link ---

TEST_F(PhoneSimulatorTest, AnnouncePortServesTheAnnouncementThenCloses) {
  auto phone = StartPhone({});
  // The second pass shows that serving one client does not use up the announce port.
  for (int connection = 0; connection < 2; ++connection) {
    SCOPED_TRACE(connection);
    EngineSocket probe(phone->AnnouncePort());
    ASSERT_TRUE(probe.Connected());
    std::optional<Bytes> all = probe.ReadUntilClosed();
    ASSERT_TRUE(all.has_value());
    // The read runs until the phone closes, so this equality also rules out extra bytes after the
    // announcement.
    EXPECT_EQ(*all, TestAnnouncement());
  }
  EXPECT_TRUE(phone->WaitFor("announcement_served"));
}

TEST_F(PhoneSimulatorTest, DefaultIdIsStableForANameAndDiffersBetweenNames) {
  // Each call runs a fresh process, so equal ids cannot come from a value held in one process's
  // memory. A failed start or a read of the wrong size gives an empty result, which the size
  // assertion on the first id turns into a test failure.
  auto idOf = [](const std::string& name) -> Bytes {
    SimulatorProcess phone({"--name", name});
    if (!phone.WaitListening()) return {};
    EngineSocket probe(phone.AnnouncePort());
    std::optional<Bytes> all = probe.ReadUntilClosed();
    if (!all || all->size() != 280) return {};
    // The id is the 16 bytes at offsets 4 to 19 of the 280-byte announcement.
    return Bytes(all->begin() + 4, all->begin() + 20);
  };
  Bytes first = idOf("Kitchen");
  ASSERT_EQ(first.size(), 16u);
  EXPECT_NE(first, Bytes(16, 0));
  EXPECT_EQ(idOf("Kitchen"), first);
  EXPECT_NE(idOf("Hallway"), first);
}

struct OpeningCase {
  const char* name;
  std::vector<std::string> args;
  Bytes second;  // what follows the announcement
};

TEST_F(PhoneSimulatorTest, LinkOpensWithAnnouncementThenHello) {
  // Headers are little-endian words with the length in the low three bytes and the type in the top
  // one. The length counts the header itself: two modes give 4 + 4 + 4 + 2 * 12 = 36, or 0x24, and
  // an empty list still sends the 12 bytes before the first mode.
  const std::vector<OpeningCase> cases = {
      {"default modes", {}, kDefaultHello},
      {"given modes",
       {"--modes", "640x360@15,3840x2160@59.94"},
       {
           0x24, 0x00, 0x00, 0x0A,  // header: 36 bytes, type 0x0A
           0x00, 0x00, 0x00, 0x00,  // uint32 0
           0x02, 0x00, 0x00, 0x00,  // count 2
           0x80, 0x02, 0x00, 0x00, 0x68, 0x01, 0x00, 0x00, 0x00, 0x00, 0x70, 0x41,  // 640x360 @15
           0x00, 0x0F, 0x00, 0x00, 0x70, 0x08, 0x00, 0x00, 0x8F, 0xC2, 0x6F, 0x42,  // 4K @59.94
       }},
      {"no modes",
       {"--modes", ""},
       {
           0x0C, 0x00, 0x00, 0x0A,  // header: 12 bytes, type 0x0A
           0x00, 0x00, 0x00, 0x00,  // uint32 0
           0x00, 0x00, 0x00, 0x00,  // count 0
       }},
      {"basic hello", {"--basic-hello"}, {0x04, 0x00, 0x00, 0x03}},  // BasicHello, header only
  };
  for (const OpeningCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The switches are fixed when the process starts, so each case needs its own phone.
    auto phone = StartPhone(With(c.args, {"--no-stream"}));
    EngineSocket engine(phone->LinkPort());
    ASSERT_TRUE(engine.Connected());
    // The announcement is read by its fixed size; what follows is read as a message with a header.
    EXPECT_EQ(engine.Read(280), TestAnnouncement());
    EXPECT_EQ(engine.ReadMessage(), c.second);
    EXPECT_TRUE(phone->WaitFor("connected"));
  }
}

// --- Streaming and acks ---

// The placeholder's 12-byte payloads make the pacing and framing plain to see.
const std::vector<std::string> kPlaceholderVideo = {"--video", "placeholder", "--no-audio"};

TEST_F(PhoneSimulatorTest, FormatRequestStartsVideoPacketsInTheRequestedMode) {
  auto phone = StartPhone(kPlaceholderVideo);
  auto engine = OpenLink(*phone);
  // No video is due before this request, so the first packet read below is frame 0.
  engine->Send(ToBytes(link::BuildFormatRequest(1280, 720, 30.0f)));

  // Starting below zero lets the first stamp be 0 and still pass the strict comparison.
  float lastStamp = -1;
  for (uint32_t frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    Bytes m = engine->ReadMessage();
    // 4 bytes of header, 4 of stamp and the 12-byte payload. The size must hold before the fixed
    // offsets below are read.
    ASSERT_EQ(m.size(), 20u) << HexOf(m);
    EXPECT_EQ(link::HeaderType(m.data()), link::kVideoPacket);
    float stamp = link::GetF32(m.data() + 4);
    EXPECT_GT(stamp, lastStamp);  // unique and increasing
    lastStamp = stamp;
    // The placeholder payload: frame number, width, height.
    EXPECT_EQ(link::GetU32(m.data() + 8), frame);
    EXPECT_EQ(link::GetU32(m.data() + 12), 1280u);
    EXPECT_EQ(link::GetU32(m.data() + 16), 720u);
  }
  std::optional<json> request = phone->WaitFor("format_request");
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["width"], 1280);
  EXPECT_EQ((*request)["height"], 720);
  EXPECT_EQ((*request)["fps"], 30.0);
  // Both events must be in the history before their positions are compared: IndexOf gives -1 for
  // an event that is not there, which would make the order check meaningless.
  ASSERT_TRUE(phone->WaitFor(
      "sent", [](const json& e) { return e.value("message", "") == "video_packet"; }));
  long requestAt =
      phone->IndexOf([](const json& e) { return e.value("event", "") == "format_request"; });
  long firstVideoAt = phone->IndexOf([](const json& e) {
    return e.value("event", "") == "sent" && e.value("message", "") == "video_packet";
  });
  // Positions in the event history stand for time: the request has to be logged before the first
  // video packet is logged as sent.
  EXPECT_LT(requestAt, firstVideoAt);

  // A later request switches the mode; frame numbers go on.
  engine->Send(ToBytes(link::BuildFormatRequest(640, 480, 15.0f)));
  bool switched = false;
  // Frames 0, 1 and 2 were read above, so the next one has to be 3.
  uint32_t lastFrame = 2;
  // Packets in the old mode may already be on their way when the request goes out, so the loop
  // reads past them. The limit of 100 ends the test if the mode never changes.
  for (int i = 0; i < 100 && !switched; ++i) {
    Bytes m = engine->ReadMessage();
    ASSERT_EQ(m.size(), 20u);
    // Checked for old and new packets alike, so a frame lost or a counter restarted at the switch
    // fails here.
    EXPECT_EQ(link::GetU32(m.data() + 8), lastFrame + 1);
    lastFrame = link::GetU32(m.data() + 8);
    switched = link::GetU32(m.data() + 12) == 640 && link::GetU32(m.data() + 16) == 480;
  }
  EXPECT_TRUE(switched);
  EXPECT_TRUE(phone->WaitFor("stream_changed"));
}

TEST_F(PhoneSimulatorTest, NoStreamAnswersFormatRequestWithoutVideo) {
  auto phone = StartPhone({"--no-stream"});
  auto engine = OpenLink(*phone);
  engine->Send(ToBytes(link::BuildFormatRequest(1280, 720, 30.0f)));
  ASSERT_TRUE(phone->WaitFor("format_request"));
  // A streaming phone sends its first frame as soon as it reads the request,
  // so the goodbye would come after it.
  phone->Command("goodbye");
  // With video off, the goodbye is the first message after the opening: length 4, type 2, no body.
  EXPECT_EQ(engine->ReadMessage(), (Bytes{0x04, 0x00, 0x00, 0x02}));
}

TEST_F(PhoneSimulatorTest, FrameAckIsCountedWithItsRoundTrip) {
  auto phone = StartPhone(kPlaceholderVideo);
  auto engine = OpenLink(*phone);
  engine->Send(ToBytes(link::BuildFormatRequest(640, 480, 30.0f)));
  Bytes video = engine->ReadMessage();
  // Guards the reads of video[4] to video[7] below.
  ASSERT_EQ(video.size(), 20u);

  // The ack echoes the stamp's four bytes as they came.
  Bytes ack = {0x08, 0x00, 0x00, 0x09, video[4], video[5], video[6], video[7]};
  engine->Send(ack);
  std::optional<json> matched = phone->WaitFor("frame_ack");
  ASSERT_TRUE(matched);
  EXPECT_EQ((*matched)["count"], 1);
  // The phone has to recognise the stamp as one it sent; a matched ack is the kind that carries a
  // round trip.
  EXPECT_EQ((*matched)["matched"], true);
  ASSERT_TRUE(matched->contains("rtt_ms"));
  EXPECT_GE((*matched)["rtt_ms"].get<double>(), 0.0);

  // A stamp the phone never sent is counted but has no round trip.
  engine->Send(ToBytes(link::BuildFrameAck(-123.5f)));
  // This wait has to return the event after the one taken above, which the count of 2 confirms.
  std::optional<json> unknown = phone->WaitFor("frame_ack");
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["count"], 2);
  EXPECT_EQ((*unknown)["matched"], false);
  EXPECT_FALSE(unknown->contains("rtt_ms"));
}

// --- Commands on standard input ---

struct CommandCase {
  // The text as typed on standard input, spaces included.
  const char* line;
  // The whole message expected on the link, header and body.
  Bytes sent;
};

TEST_F(PhoneSimulatorTest, CommandsSendTheirMessages) {
  // Integers are 32-bit two's complement, low byte first, so -3 is FD FF FF FF. The relay letter
  // decides how the four arguments are encoded: a and d take integers, c takes floats, and b takes
  // three floats and then an integer. The last case has leading, repeated and trailing spaces,
  // which must not change the parse.
  const std::vector<CommandCase> cases = {
      {"control 4 17",
       {
           0x0C, 0x00, 0x00, 0x10,  // header: 12 bytes, type 0x10
           0x04, 0x00, 0x00, 0x00,  // control 4
           0x11, 0x00, 0x00, 0x00,  // value 17
       }},
      {"control -3 -1",
       {
           0x0C, 0x00, 0x00, 0x10,  // header: 12 bytes, type 0x10
           0xFD, 0xFF, 0xFF, 0xFF,  // control -3
           0xFF, 0xFF, 0xFF, 0xFF,  // value -1
       }},
      {"relay a 1 -2 3 4",
       {
           0x14, 0x00, 0x00, 0x13,  // header: 20 bytes, UiRelayA
           0x01, 0x00, 0x00, 0x00,  // int 1
           0xFE, 0xFF, 0xFF, 0xFF,  // int -2
           0x03, 0x00, 0x00, 0x00,  // int 3
           0x04, 0x00, 0x00, 0x00,  // int 4
       }},
      {"relay b 0.5 1.5 -2 7",
       {
           0x14, 0x00, 0x00, 0x14,  // header: 20 bytes, UiRelayB
           0x00, 0x00, 0x00, 0x3F,  // float 0.5
           0x00, 0x00, 0xC0, 0x3F,  // float 1.5
           0x00, 0x00, 0x00, 0xC0,  // float -2.0
           0x07, 0x00, 0x00, 0x00,  // int 7
       }},
      {"relay c 1 0.25 -1 100",
       {
           0x14, 0x00, 0x00, 0x15,  // header: 20 bytes, UiRelayC
           0x00, 0x00, 0x80, 0x3F,  // float 1.0
           0x00, 0x00, 0x80, 0x3E,  // float 0.25
           0x00, 0x00, 0x80, 0xBF,  // float -1.0
           0x00, 0x00, 0xC8, 0x42,  // float 100.0
       }},
      {"relay d 5 6 7 -8",
       {
           0x14, 0x00, 0x00, 0x16,  // header: 20 bytes, UiRelayD
           0x05, 0x00, 0x00, 0x00,  // int 5
           0x06, 0x00, 0x00, 0x00,  // int 6
           0x07, 0x00, 0x00, 0x00,  // int 7
           0xF8, 0xFF, 0xFF, 0xFF,  // int -8
       }},
      // Goodbye keeps the connection: the commands after it still arrive.
      {"goodbye", {0x04, 0x00, 0x00, 0x02}},  // header: 4 bytes, type 0x02
      {"  control   2 1  ",
       {
           0x0C, 0x00, 0x00, 0x10,  // header: 12 bytes, type 0x10
           0x02, 0x00, 0x00, 0x00,  // control 2
           0x01, 0x00, 0x00, 0x00,  // value 1
       }},
  };
  // One phone and one link serve the whole table, so a missing or surplus message also upsets the
  // cases after it.
  auto phone = StartPhone({"--no-stream"});
  auto engine = OpenLink(*phone);
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.line);
    phone->Command(c.line);
    EXPECT_EQ(engine->ReadMessage(), c.sent);
  }
}

TEST_F(PhoneSimulatorTest, ControlWithACountSendsThatManyCountingUp) {
  auto phone = StartPhone({"--no-stream"});
  auto engine = OpenLink(*phone);
  // Three values from 2147483645 end exactly on 2147483647, the largest int32, so this is the
  // longest run that fits from that start.
  phone->Command("control 9 2147483645 3");
  for (int32_t value : {2147483645, 2147483646, 2147483647}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(engine->ReadMessage(), ToBytes(link::BuildControlInt(9, value)));
  }
  // A fourth message from the run above would be read here in place of this one.
  phone->Command("control 6 1");
  EXPECT_EQ(engine->ReadMessage(), ToBytes(link::BuildControlInt(6, 1)));
}

TEST_F(PhoneSimulatorTest, BadCommandsAreReportedAndSendNothing) {
  // The lines cover missing, surplus and non-numeric arguments, numbers beyond 32 bits, a fraction
  // where an integer is due, unknown words and a count of zero. In the overflow case two values
  // from 2147483647 would need 2147483648, so the whole command is refused and not even the first
  // value goes out.
  const std::vector<std::string> bad = {
      "control 4",       "control x 1",     "control 1 99999999999",
      "relay e 1 2 3 4", "relay b x 1 2 3", "relay a 1.5 2 3 4",
      "relay c 1 2 3",   "goodbye now",     "jump",
      "control 4 1 0",   "control 4 1 x",   "control 4 2147483647 2",  // the last value overflows
      "control 4 1 2 3",
  };
  auto phone = StartPhone({"--no-stream"});
  auto engine = OpenLink(*phone);
  for (const std::string& line : bad) {
    SCOPED_TRACE(line);
    phone->Command(line);
    std::optional<json> e = phone->WaitFor("command_error");
    ASSERT_TRUE(e);
    // Comparing the echoed line ties each error to the command just given, not to an earlier one.
    EXPECT_EQ((*e)["line"], line);
    EXPECT_FALSE((*e)["message"].get<std::string>().empty());
  }
  // Nothing was sent for them: the next bytes are the valid command's.
  phone->Command("control 6 1");
  EXPECT_EQ(engine->ReadMessage(), ToBytes(link::BuildControlInt(6, 1)));
}

TEST_F(PhoneSimulatorTest, CommandWithoutLinkIsRefused) {
  auto phone = StartPhone({});
  // The command itself is well formed, so the error can only be about the link that was not
  // opened.
  phone->Command("control 4 17");
  std::optional<json> e = phone->WaitFor("command_error");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["message"], "no live link");
}

TEST_F(PhoneSimulatorTest, CloseCommandEndsTheLink) {
  auto phone = StartPhone({"--no-stream"});
  auto engine = OpenLink(*phone);
  phone->Command("close");
  std::optional<Bytes> rest = engine->ReadUntilClosed();
  ASSERT_TRUE(rest.has_value());
  // An empty result means the phone closed without sending anything more, which is different from
  // no result at all.
  EXPECT_TRUE(rest->empty()) << HexOf(*rest);
  std::optional<json> e = phone->WaitFor("disconnected");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["reason"], "closed by command");
}

// --- What the engine sends ---

TEST_F(PhoneSimulatorTest, EngineControlIsEchoedBack) {
  auto phone = StartPhone({"--no-stream"});
  auto engine = OpenLink(*phone);
  // A float value shows that the echo keeps the raw bits: -1.0 has to come back as 0xBF800000, not
  // as a converted integer.
  Bytes control = ToBytes(link::BuildControlFloat(7, -1.0f));
  engine->Send(control);
  EXPECT_EQ(engine->ReadMessage(), control);  // same number, same value bits
  std::optional<json> e = phone->WaitFor("control");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["number"], 7);
  EXPECT_EQ((*e)["value_float"], -1.0);
}

// Builds a 268-byte error report: the header, the words 12 and 7, which come back as
// host_identity, and a 256-byte text area from offset 12. The buffer starts zeroed, so a shorter
// text is followed by zeros; "so.5000000.8" fills bytes 12 to 23. The text must not exceed 256
// bytes, because the copy takes its length from the text alone.
Bytes ErrorReport(const std::string& text) {
  Bytes m(268, 0);
  link::PutU32(m.data(), link::HeaderWord(link::kErrorReport, 268));
  link::PutU32(m.data() + 4, 12);
  link::PutU32(m.data() + 8, 7);
  std::memcpy(m.data() + 12, text.data(), text.size());
  return m;
}

struct ReceiveCase {
  const char* what;
  Bytes message;
  // The name of the event the phone should print for the message.
  const char* event;
  // Just the fields listed here are compared; others in the event are ignored.
  json fields;  // expected values of the event's fields
};

TEST_F(PhoneSimulatorTest, EngineMessagesAreDecoded) {
  // The float inputs, such as 0.25, 29.5 and 2.5, are exact in binary, so they can be compared
  // with JSON numbers without a tolerance. A format request of 0 by 0 is still reported, with
  // accepted false. The unknown type comes before another case on the same link, so the phone has
  // to skip its 6 bytes and carry on; the last case announces 8 bytes where a control needs 12.
  const std::vector<ReceiveCase> cases = {
      {"hello reply",
       ToBytes(link::BuildHelloReply()),
       "hello_reply",
       {{"host_identity", {12, 7}}}},
      {"basic hello reply",
       ToBytes(link::BuildBasicHelloReply()),
       "basic_hello_reply",
       {{"length", 4}}},
      {"error report",
       ErrorReport("so.5000000.8"),
       "error_report",
       {{"host_identity", {12, 7}}, {"text", "so.5000000.8"}}},
      {"focus", ToBytes(link::BuildFocus(0.25f, 0.75f)), "focus", {{"x", 0.25}, {"y", 0.75}}},
      {"format request",
       ToBytes(link::BuildFormatRequest(1920, 1080, 29.5f)),
       "format_request",
       {{"width", 1920}, {"height", 1080}, {"fps", 29.5}, {"accepted", true}}},
      {"format request without size",
       ToBytes(link::BuildFormatRequest(0, 0, 30.0f)),
       "format_request",
       {{"accepted", false}}},
      {"frame ack",
       ToBytes(link::BuildFrameAck(2.5f)),
       "frame_ack",
       {{"stamp", 2.5}, {"stamp_bits", "0x40200000"}}},
      {"type the phone does not know",
       {0x06, 0x00, 0x00, 0x0D, 0xAA, 0xBB},
       "unknown_message",
       {{"type", 13}, {"length", 6}}},
      {"control shorter than its layout",
       {0x08, 0x00, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00},
       "short_message",
       {{"type", 16}, {"needed", 12}}},
  };
  auto phone = StartPhone({"--no-stream"});
  auto engine = OpenLink(*phone);
  for (const ReceiveCase& c : cases) {
    SCOPED_TRACE(c.what);
    engine->Send(c.message);
    std::optional<json> e = phone->WaitFor(c.event);
    ASSERT_TRUE(e);
    // A field missing from the event reads as null here, so it shows up as a mismatch under its
    // key.
    for (const auto& [key, value] : c.fields.items()) EXPECT_EQ((*e)[key], value) << key;
  }
}

TEST_F(PhoneSimulatorTest, HeaderLengthUpToFourIsAFourByteMessage) {
  auto phone = StartPhone({"--no-stream"});
  auto engine = OpenLink(*phone);
  // The length counts the 4-byte header, so smaller values cannot be true. Taking a claimed 2
  // literally would start the next header in the middle of this one, and a claimed 0 would make no
  // progress at all.
  for (uint8_t length = 0; length <= 4; ++length) {
    SCOPED_TRACE(static_cast<int>(length));
    // A type-0x0D header claiming `length` bytes, then a Control right after it.
    Bytes control = ToBytes(link::BuildControlInt(9, length));
    Bytes both = {length, 0x00, 0x00, 0x0D};
    both.insert(both.end(), control.begin(), control.end());
    // Both messages go out in one send, so the phone has to find the boundary between them itself.
    engine->Send(both);
    EXPECT_EQ(engine->ReadMessage(), control);  // the Control was framed from byte 4
    std::optional<json> e = phone->WaitFor("unknown_message");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["length"], 4);
  }
}

TEST_F(PhoneSimulatorTest, MessageArrivingInPiecesIsFramedWhole) {
  auto phone = StartPhone({"--no-stream"});
  auto engine = OpenLink(*phone);
  // Four different value bytes make a lost or swapped byte visible in the echo.
  Bytes control = ToBytes(link::BuildControlInt(3, 0x01020304));
  for (uint8_t b : control) {
    engine->Send({b});
    // The pauses make it likely that the phone reads the 12 bytes in several pieces, the header
    // included.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(engine->ReadMessage(), control);
}

TEST_F(PhoneSimulatorTest, LongestMessageIsTakenAndOneByteMoreEndsTheLink) {
  auto phone = StartPhone({"--no-stream"});
  auto engine = OpenLink(*phone);
  // The buffer is the whole message: its first four bytes become the header, and the filler after
  // them does not matter because the phone reports this type as unknown.
  Bytes longest(link::kMaxMessageLength, 0x5A);
  link::PutU32(longest.data(), link::HeaderWord(link::kUnnamed0D, link::kMaxMessageLength));
  engine->Send(longest);
  std::optional<json> taken = phone->WaitFor("unknown_message");
  ASSERT_TRUE(taken);
  EXPECT_EQ((*taken)["length"], link::kMaxMessageLength);

  // The length bytes 01 09 3D read as 0x3D0901. No body follows, so the phone has to refuse on the
  // header alone and not wait for the rest.
  Bytes tooLong = {0x01, 0x09, 0x3D, 0x08};  // type 8 announcing 4,000,001 bytes
  engine->Send(tooLong);
  std::optional<json> error = phone->WaitFor("protocol_error");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["announced_length"], 4000001);
  EXPECT_EQ((*error)["type"], 8);
  // A protocol error ends the connection too; what matters here is that the close arrives.
  EXPECT_TRUE(engine->ReadUntilClosed().has_value());
}

// --- Fault switches ---

TEST_F(PhoneSimulatorTest, NoHelloSendsOnlyTheAnnouncement) {
  auto phone = StartPhone({"--no-hello", "--no-stream"});
  // The empty hello tells the helper to expect nothing after the announcement.
  auto engine = OpenLink(*phone, /*hello=*/{});
  // Waiting for this event first makes sure the phone has passed the point where the hello would
  // have gone out.
  ASSERT_TRUE(phone->WaitFor("hello_withheld"));
  // The next message after the announcement is the goodbye asked for now.
  phone->Command("goodbye");
  EXPECT_EQ(engine->ReadMessage(), (Bytes{0x04, 0x00, 0x00, 0x02}));
}

TEST_F(PhoneSimulatorTest, OverlongHeaderFollowsHelloAndSilencesTheLink) {
  auto phone = StartPhone({"--overlong-header", "5000000"});
  auto engine = OpenLink(*phone);
  // The bytes 40 4B 4C read as 0x4C4B40, which is 5,000,000. Four bytes are read and no more,
  // since the announced body never comes.
  EXPECT_EQ(engine->Read(4), (Bytes{0x40, 0x4B, 0x4C, 0x08}));  // 5,000,000 bytes, type 8
  // An engine would take anything sent after that header as part of its body, so the phone has to
  // hold the control back and report it as suppressed.
  phone->Command("control 4 17");
  std::optional<json> e = phone->WaitFor("suppressed");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["message"], "control");
  phone->Command("close");
  std::optional<Bytes> rest = engine->ReadUntilClosed();
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(rest->empty()) << HexOf(*rest);
}

TEST_F(PhoneSimulatorTest, CloseMidMessageSendsHalfAMessageThenCloses) {
  auto phone = StartPhone({"--close-mid-message"});
  auto engine = OpenLink(*phone);
  std::optional<Bytes> rest = engine->ReadUntilClosed();
  ASSERT_TRUE(rest.has_value());
  // The header must have arrived whole before its type and length are read below.
  ASSERT_GE(rest->size(), 4u);
  EXPECT_EQ(link::HeaderType(rest->data()), link::kVideoPacket);
  // The bytes received include the header, as the announced length does: if 10 bytes arrive, the
  // header must say 20.
  EXPECT_EQ(link::HeaderLength(rest->data()), 2 * rest->size());
}

TEST_F(PhoneSimulatorTest, GarbageIsABurstAfterHello) {
  auto phone = StartPhone({"--garbage"});
  auto engine = OpenLink(*phone);
  std::optional<json> sent =
      phone->WaitFor("sent", [](const json& e) { return e.value("message", "") == "garbage"; });
  ASSERT_TRUE(sent);
  // The size of the burst is taken from the phone's own event, so the test does not depend on a
  // fixed number.
  size_t length = (*sent)["length"].get<size_t>();
  EXPECT_GT(length, 0u);
  EXPECT_EQ(engine->Read(length).size(), length);
  // Closing now shows that the burst was the last thing sent: a further byte would turn up in the
  // rest.
  phone->Command("close");
  std::optional<Bytes> rest = engine->ReadUntilClosed();
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(rest->empty()) << rest->size() << " bytes after the burst";
}

TEST_F(PhoneSimulatorTest, StallAfterStopsSendingButKeepsTheLink) {
  // Announcement, hello and one video packet; then nothing.
  auto phone = StartPhone({"--stall-after", "3", "--no-audio"});
  auto engine = OpenLink(*phone);
  engine->Send(ToBytes(link::BuildFormatRequest(640, 480, 30.0f)));
  Bytes video = engine->ReadMessage();
  EXPECT_EQ(link::HeaderType(video.data()), link::kVideoPacket);
  phone->Command("control 4 17");
  // The stall has to be reported before the command's suppression can be put down to it.
  ASSERT_TRUE(phone->WaitFor("stalled"));
  std::optional<json> e = phone->WaitFor("suppressed");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["reason"], "stalled");
  // The engine can still talk to it.
  engine->Send(ToBytes(link::BuildFocus(0.5f, 0.5f)));
  ASSERT_TRUE(phone->WaitFor("focus"));
  phone->Command("close");
  std::optional<Bytes> rest = engine->ReadUntilClosed();
  ASSERT_TRUE(rest.has_value());
  // Neither the control nor a further video frame may have slipped out after the stall.
  EXPECT_TRUE(rest->empty()) << HexOf(*rest);
}

TEST_F(PhoneSimulatorTest, GoodbyeAfterSaysGoodbyeAndKeepsTheLink) {
  auto phone = StartPhone({"--goodbye-after", "0.2", "--no-stream"});
  auto engine = OpenLink(*phone);
  // Nothing was asked for: this goodbye comes from the timer, 0.2 seconds in.
  EXPECT_EQ(engine->ReadMessage(), (Bytes{0x04, 0x00, 0x00, 0x02}));
  phone->Command("control 2 1");
  // A reply to a command given after the goodbye proves that the link is still up.
  EXPECT_EQ(engine->ReadMessage(), ToBytes(link::BuildControlInt(2, 1)));
}

// --- Connections and the process ---

TEST_F(PhoneSimulatorTest, NewConnectionReplacesTheLiveLink) {
  auto phone = StartPhone({"--no-stream"});
  auto first = OpenLink(*phone);
  auto second = OpenLink(*phone);
  // The first socket has to be closed by the phone, since the test still holds it open.
  std::optional<Bytes> rest = first->ReadUntilClosed();
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(rest->empty());
  std::optional<json> e = phone->WaitFor("disconnected");
  ASSERT_TRUE(e);
  // Links are numbered from 1 in order of connection, so this is the older one.
  EXPECT_EQ((*e)["link"], 1);
  EXPECT_EQ((*e)["reason"], "replaced by a new connection");
  // The new link is the live one.
  phone->Command("control 4 17");
  EXPECT_EQ(second->ReadMessage(), ToBytes(link::BuildControlInt(4, 17)));
}

TEST_F(PhoneSimulatorTest, EngineClosingIsReported) {
  auto phone = StartPhone({"--no-stream"});
  { auto engine = OpenLink(*phone); }
  // The engine went out of scope at the end of the inner block, which closed its socket.
  std::optional<json> e = phone->WaitFor("disconnected");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["reason"], "peer closed");
}

TEST_F(PhoneSimulatorTest, SignalsAndQuitEndTheProgramCleanly) {
  // The number 0 stands for no signal: that ending is typed as a command instead. The text is both
  // the trace label and the reason expected in the exit event.
  const std::vector<std::pair<int, std::string>> endings = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {0, "quit"}};
  for (const auto& [number, reason] : endings) {
    SCOPED_TRACE(reason);
    auto phone = StartPhone({"--no-stream"});
    auto engine = OpenLink(*phone);
    if (number != 0) {
      phone->Signal(number);
    } else {
      phone->Command("quit");
    }
    // The exit is awaited first so that the last event in the history is really the final one.
    EXPECT_EQ(phone->WaitExit(), 0);
    EXPECT_TRUE(engine->ReadUntilClosed().has_value());
    ASSERT_FALSE(phone->History().empty());
    EXPECT_EQ(phone->History().back()["event"], "exit");
    EXPECT_EQ(phone->History().back()["reason"], reason);
  }
}

TEST_F(PhoneSimulatorTest, SecondsEndsTheProgram) {
  auto phone = StartPhone({"--seconds", "0.3"});
  EXPECT_EQ(phone->WaitExit(), 0);
  EXPECT_EQ(phone->History().back()["reason"], "seconds");
}

struct BadOptionCase {
  std::vector<std::string> args;
  // The code tells a caller whether the command line was wrong or the machine could not provide
  // what it asked for.
  int exitCode;  // 2 for options refused as such, 1 for a start-up failure
};

TEST_F(PhoneSimulatorTest, BadOptionsAreRefused) {
  // Several values sit just past a limit: 65536 no longer fits in 16 bits, and 16777216 is one
  // more than the header's three length bytes can hold. Others are fine alone but clash or lack a
  // partner, such as --dnssd-interface without --dnssd. The last three are well formed and fail
  // when the address or interface is put to use, hence 1; zph-nosuch0 is short enough for an
  // interface name, unlike the overlong one above.
  const std::vector<BadOptionCase> cases = {
      {{"--id", "0011"}, 2},
      {{"--id", "zz112233445566778899aabbccddeeff"}, 2},
      {{"--kind", "65536"}, 2},
      {{"--name", std::string(256, 'n')}, 2},
      {{"--modes", "640x480"}, 2},
      {{"--modes", "640x480@fast"}, 2},
      {{"--link-port", "70000"}, 2},
      {{"--overlong-header", "16777216"}, 2},
      {{"--stall-after", "-1"}, 2},
      {{"--seconds", "-1"}, 2},
      {{"--goodbye-after"}, 2},
      {{"--no-hello", "--basic-hello"}, 2},
      {{"--garbage", "--close-mid-message"}, 2},
      {{"--frobnicate"}, 2},
      {{"--video", "mjpeg"}, 2},
      {{"--video", ""}, 2},
      {{"--bitrate", "5"}, 2},
      {{"--bitrate", "10X"}, 2},
      {{"--bitrate", "1001M"}, 2},
      {{"--bitrate", "-10M"}, 2},
      {{"--bitrate", "M"}, 2},
      {{"--bitrate"}, 2},
      {{"--video", "placeholder", "--bitrate", "10M"}, 2},
      {{"--clock-offset", "-50"}, 2},
      {{"--clock-offset", "fast"}, 2},
      {{"--wav", "tone.wav", "--no-audio"}, 2},
      {{"--wav", "/nonexistent/tone.wav"}, 2},
      {{"--multicast-interval", "0", "--multicast", "lo"}, 2},
      {{"--multicast-interval", "100"}, 2},
      {{"--multicast-v4-only"}, 2},
      {{"--multicast", "lo", "--multicast-v4-only", "--multicast-v6-only"}, 2},
      {{"--multicast", "an-interface-name-too-long"}, 2},
      {{"--dnssd-interface", "lo"}, 2},
      {{"--address", "not-an-address"}, 1},
      {{"--multicast", "zph-nosuch0"}, 1},
      {{"--dnssd", "--dnssd-interface", "zph-nosuch0"}, 1},
  };
  for (const BadOptionCase& c : cases) {
    // The second argument is cut to 20 characters so that the 256-character name does not flood
    // the output.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1].substr(0, 20) : ""));
    // Built directly, because a process that refuses its options never gets as far as listening.
    SimulatorProcess phone(c.args);
    int code = phone.WaitExit();
    ASSERT_FALSE(phone.History().empty());
    const json& last = phone.History().back();
    EXPECT_EQ(last["event"], "error");
    EXPECT_FALSE(last["message"].get<std::string>().empty());
    EXPECT_EQ(code, c.exitCode);
  }
}

TEST_F(PhoneSimulatorTest, BusyPortIsAStartUpFailure) {
  auto first = StartPhone({});
  // The first phone still holds this port, so binding it again has to fail.
  SimulatorProcess second(With(kTestIdentity, {"--link-port", std::to_string(first->LinkPort())}));
  EXPECT_EQ(second.WaitExit(), 1);
  ASSERT_FALSE(second.History().empty());
  EXPECT_EQ(second.History().back()["event"], "error");
  // An index of -1 means the event was never printed: the second phone must not claim to listen
  // before it has its ports.
  EXPECT_EQ(second.IndexOf([](const json& e) { return e.value("event", "") == "listening"; }), -1);
}

TEST_F(PhoneSimulatorTest, ListensOnIpv6Loopback) {
  Fd probe(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // The address was zeroed, so port 0 lets the system choose and a failure points to the IPv6
  // loopback, not to a busy port. Such a machine skips the test.
  if (probe.get() < 0 || bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  probe.Reset();
  // The arguments already give the address and both ports, so the harness is told not to add its
  // own.
  SimulatorProcess phone(
      With(kTestIdentity, {"--address", "::1", "--announce-port", "0", "--link-port", "0"}),
      /*choosePorts=*/false);
  ASSERT_TRUE(phone.WaitListening());
  Fd client(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The address from the probe is used again; just the port changes, to the one the phone
  // reported.
  a.sin6_port = htons(phone.AnnouncePort());
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Bytes got(280);
  size_t n = 0;
  // A stream socket may deliver the 280 bytes in parts, so reading goes on until the buffer is
  // full, a wait times out, or the peer closes or fails.
  while (n < got.size() && WaitReadable(client.get(), kTimeoutMs)) {
    ssize_t r = recv(client.get(), got.data() + n, got.size() - n, 0);
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  EXPECT_EQ(got, TestAnnouncement());
}

}  // namespace

// The pieces of zelvo-host that need no engine: the state that tells the
// daemon's repeats from news, the doctor's reading of what adb and the device
// service say, and the new command-line options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/Doctor.h"
#include "host/HostOptions.h"
#include "host/HostState.h"

namespace zelvo::host {
namespace {

// Feeds fixed calls and texts to HostState, to the doctor's two line builders and to the option
// parser, and compares the answers with literal expectations. Within a HostState test the order of
// calls matters, because what a call returns depends on what earlier calls stored. The doctor
// tests pass in adb and service output as strings, so they start neither. The option tests go
// through Parse, which folds the parser's result into one string, empty when the options were
// accepted.
TEST(HostState, RepeatsAreToldFromChanges) {
  HostState s;
  EXPECT_TRUE(s.Status(0, 0));
  EXPECT_FALSE(s.Status(0, 0));
  EXPECT_TRUE(s.Status(1, 0));  // per engine
  EXPECT_TRUE(s.Status(0, 1));
  EXPECT_FALSE(s.Status(0, 1));
  // Only the latest status counts: 0 was reported before, but the 1 in between makes it a change
  // again.
  EXPECT_TRUE(s.Status(0, 0));
  EXPECT_TRUE(s.VideoSize(0, 640, 480));
  EXPECT_FALSE(s.VideoSize(0, 640, 480));
  EXPECT_TRUE(s.VideoSize(0, 640, 360));
  // The arguments are engine, control number and value.
  EXPECT_TRUE(s.Control(0, 2, 5));
  EXPECT_FALSE(s.Control(0, 2, 5));
  EXPECT_TRUE(s.Control(0, 3, 5));  // per control
  EXPECT_TRUE(s.Control(0, 2, 6));
  // Engines outside 0..3 are not kept: never taken for a repeat.
  EXPECT_TRUE(s.Status(7, 0));
  // The same call again would return false for a kept engine, as it does for engine 0 above.
  EXPECT_TRUE(s.Status(7, 0));
  EXPECT_TRUE(s.Status(-1, 0));
}

TEST(HostState, APhoneListRepeatsOnlyWhenEveryItemIsTheSame) {
  HostState s;
  struct Item {
    int32_t position;
    const char* key;
    const char* name;
    int32_t connected;
    bool news;
  };
  // Lists published one after the other; each starts at position 0.
  const std::vector<std::vector<Item>> lists = {
      {{0, "11", "Pixel", 1, true}, {1, "22", "Galaxy", 0, true}},
      {{0, "11", "Pixel", 1, false}, {1, "22", "Galaxy", 0, false}},  // the same again
      {{0, "11", "Pixel", 0, true}, {1, "22", "Galaxy", 1, true}},    // another phone connected
      {{0, "11", "Pixel", 0, false}},                                 // shorter: the rest is gone
      {{0, "11", "Pixel", 0, false}, {1, "22", "Galaxy", 1, true}},   // and back
      {{0, "33", "Pixel", 0, true}, {1, "22", "Galaxy", 1, false}},   // another key
  };
  // One HostState lives through all the lists, so each is judged against the one before. Position
  // 1 of the fifth list equals that of the third, yet is news, because the one-item list between
  // them dropped it.
  for (size_t l = 0; l < lists.size(); ++l) {
    for (const Item& i : lists[l]) {
      // The answer is per position: in the last list key 33 replaces 11 at position 0, which is
      // news, while position 1 is still a repeat.
      EXPECT_EQ(s.Phone(0, i.position, i.key, i.name, i.connected), i.news)
          << "list " << l << " position " << i.position;
    }
  }
  // The argument is how many engines to describe, from 0 up. Engine 0 keeps its phones although
  // nothing opened it, and the values are those of the last list.
  EXPECT_EQ(s.Describe(1),
            "engine 0: not opened, format 0\n"
            "engine 0: phone 0 key=33 name=\"Pixel\" connected=0\n"
            "engine 0: phone 1 key=22 name=\"Galaxy\" connected=1\n"
            "blank 0, active engine none\n");
}

TEST(HostState, DescribeShowsWhatTheHostDidAndHeard) {
  HostState s;
  s.Opened(0);
  s.Opened(1);
  // A status takes the place of "opened" in the description; engine 1 gets none and keeps that
  // word.
  s.Status(0, 1);
  s.VideoSize(0, 1280, 720);
  s.Control(0, 5, -3);
  s.Format(0, 6);
  s.Format(9, 2);  // not an engine: ignored
  s.Blank(1);
  s.Active(1);
  // Quotes inside a name come out with a backslash before them, so the quoted field stays
  // readable.
  s.Phone(0, 0, "1139230582", "Demo \"1\"", 1);
  s.Uninitialised(2);
  EXPECT_EQ(s.Describe(3),
            "engine 0: status 1 (streaming), format 6, video 1280x720, control 5 = -3\n"
            "engine 0: phone 0 key=1139230582 name=\"Demo \\\"1\\\"\" connected=1\n"
            "engine 1: opened, format 0\n"
            "engine 2: uninitialised, format 0\n"
            "blank 1, active engine 1\n");
  EXPECT_EQ(s.LastStatus(0), 1);
  // Being opened is not a status. The result is empty rather than 0, since 0 is itself a status
  // that can be reported.
  EXPECT_EQ(s.LastStatus(1), std::nullopt);
}

TEST(Doctor, AdbDevicesOutput) {
  struct Case {
    const char* output;
    bool ok;
    const char* start;  // the start of the line's text
  };
  // One usable phone is enough for ok, even beside an unauthorized one. Output with the heading
  // but no phone is told apart from output without the heading, which counts as a failed command.
  for (const Case& c : {
           Case{"List of devices attached\nR58M1234\tdevice\n\n", true, "R58M1234 (device)"},
           Case{"List of devices attached\r\nA\tdevice\r\nB\tunauthorized\r\n", true, "A (device)"},
           Case{"List of devices attached\nB\tunauthorized\n", false,
                "B (unauthorized): accept \"Allow USB debugging\""},
           Case{"* daemon not running; starting now at tcp:5037\n"
                "* daemon started successfully\nList of devices attached\n\n",
                false, "no Android phone on USB"},
           Case{"adb: cannot connect to daemon\n", false,
                "\"adb devices\" failed (adb: cannot connect to daemon)"},
           Case{"", false, "\"adb devices\" failed (no output)"},
       }) {
    DoctorLine line = AdbDevicesLine(c.output);
    EXPECT_EQ(line.ok, c.ok) << c.output;
    EXPECT_EQ(line.check, "adb");
    EXPECT_TRUE(line.text.starts_with(c.start)) << line.text;
  }
}

TEST(Doctor, DeviceServiceStatus) {
  std::vector<DoctorLine> down =
      DeviceServiceLines("zelvo-devices: the device service is not running\n");
  // Stops the test here on a wrong size, as down[0] is read next.
  ASSERT_EQ(down.size(), 1u);
  EXPECT_FALSE(down[0].ok);
  EXPECT_TRUE(down[0].text.starts_with(
      "not running (zelvo-devices: the device service is not running): start it with systemctl "
      "--user enable --now zelvo-devices"))
      << down[0].text;

  // Left without its outer braces so that each case can append its own outputs before closing the
  // object.
  const std::string cameras =
      R"("cameras":[{"attached":true},{"attached":false}],"microphones":[{},{},{}])";
  struct Case {
    std::string status;
    bool outputsOk;
    const char* outputs;
  };
  for (
      const Case& c : {
          Case{"{" + cameras + "}", false, "none: "},
          Case{"{" + cameras + R"(,"outputs":[]})", false, "none: "},
          Case{"{" + cameras + R"(,"outputs":["pipewire"]})", true, "pipewire"},
          Case{"{" + cameras + R"(,"outputs":[{"name":"pipewire"},{"kind":"v4l2loopback"}]})", true,
               "pipewire, v4l2loopback"},
          Case{"{" + cameras + R"(,"output":"none"})", false, "none: "},
          // Named per camera: each name once.
          Case{
              R"({"cameras":[{"attached":true,"output":"pipewire"},{"output":["pipewire","none"]}],)"
              R"("microphones":[{},{},{}]})",
              true, "pipewire"},
      }) {
    std::vector<DoctorLine> lines = DeviceServiceLines(c.status);
    ASSERT_EQ(lines.size(), 2u) << c.status;
    EXPECT_TRUE(lines[0].ok);
    // The last case's second camera has no "attached" field and must count as not fed for this
    // text to hold.
    EXPECT_EQ(lines[0].text, "runs with 2 cameras and 3 microphones, 1 camera fed by an engine");
    EXPECT_EQ(lines[1].check, "device outputs");
    EXPECT_EQ(lines[1].ok, c.outputsOk) << c.status;
    EXPECT_TRUE(lines[1].text.starts_with(c.outputs)) << lines[1].text;
  }
}

// Takes the arguments by value because argv points into these strings, which die on return;
// options must hold their own copy of anything read later, such as send.
std::string Parse(std::vector<std::string> args, HostOptions* options) {
  // Must come before the pointers are taken: inserting moves the strings and would leave earlier
  // pointers dangling.
  args.insert(args.begin(), "zelvo-host");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  std::string error;
  if (!ParseHostOptions(static_cast<int>(argv.size()), argv.data(), options, &error)) return error;
  return "";
}

TEST(HostOptions, DaemonSendDoctorAndListen) {
  HostOptions o;
  EXPECT_EQ(Parse({"--daemon", "--engines", "2"}, &o), "");
  EXPECT_TRUE(o.daemon);
  // Back to the defaults, so a value left by the previous Parse cannot satisfy the next
  // expectation.
  o = {};
  EXPECT_EQ(Parse({"--send", "select 0 123"}, &o), "");
  EXPECT_EQ(o.send, "select 0 123");
  o = {};
  EXPECT_EQ(Parse({"--doctor", "--listen=0.5"}, &o), "");
  EXPECT_TRUE(o.doctor);
  // 0.5 is exact in binary, so plain equality works.
  EXPECT_EQ(o.listenSeconds, 0.5);
  // Two modes clash in either order. The listen values lie just outside 0 to 600, and "-1" is read
  // as the value, not as another option.
  for (const auto& [args, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--daemon", "--doctor"},
            "--daemon, --send and --doctor each make a program of their own; give one"},
           {{"--send", "status", "--daemon"},
            "--daemon, --send and --doctor each make a program of their own; give one"},
           {{"--send"}, "--send needs a value"},
           {{"--daemon=1"}, "--daemon takes no value"},
           {{"--listen", "-1"}, "--listen needs a number of seconds from 0 to 600, not \"-1\""},
           {{"--listen", "601"}, "--listen needs a number of seconds from 0 to 600, not \"601\""},
       }) {
    HostOptions bad;
    EXPECT_EQ(Parse(args, &bad), error) << args[0];
  }
}

}  // namespace
}  // namespace zelvo::host

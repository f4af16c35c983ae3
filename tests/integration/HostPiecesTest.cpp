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

// One HostState takes all the calls, and each returns true when the value is news against what the
// earlier calls left, so the order of the lines matters.
TEST(HostState, RepeatsAreToldFromChanges) {
  HostState s;
  // The first report is news even though the status is 0: "nothing heard yet" has to be kept apart
  // from a status of 0.
  EXPECT_TRUE(s.Status(0, 0));
  EXPECT_FALSE(s.Status(0, 0));
  EXPECT_TRUE(s.Status(1, 0));  // per engine
  EXPECT_TRUE(s.Status(0, 1));
  EXPECT_FALSE(s.Status(0, 1));
  // Going back to 0 is news again, because the comparison is with the last status (1), not with
  // every status seen so far.
  EXPECT_TRUE(s.Status(0, 0));
  EXPECT_TRUE(s.VideoSize(0, 640, 480));
  EXPECT_FALSE(s.VideoSize(0, 640, 480));
  // Only the height differs from the size kept (480 to 360), so both numbers have to take part in
  // the comparison.
  EXPECT_TRUE(s.VideoSize(0, 640, 360));
  EXPECT_TRUE(s.Control(0, 2, 5));
  EXPECT_FALSE(s.Control(0, 2, 5));
  EXPECT_TRUE(s.Control(0, 3, 5));  // per control
  EXPECT_TRUE(s.Control(0, 2, 6));
  // Engines outside 0..3 are not kept: never taken for a repeat.
  EXPECT_TRUE(s.Status(7, 0));
  // The same call as the line before still returns true. If engine 7 were stored, this one would
  // be a repeat; -1 checks the other end of the range.
  EXPECT_TRUE(s.Status(7, 0));
  EXPECT_TRUE(s.Status(-1, 0));
}

// Phone answers for one item at a time, against the item at the same position in the list before.
// In one list a position can therefore be a repeat while its neighbour is news, as in the last
// list here: position 0 has a new key, position 1 is unchanged.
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
  // All the lists go through the same state, so each `news` value holds only after the lists above
  // it. In the fifth list, position 1 equals what the third list had there (22, Galaxy, 1) and is
  // still news, because the fourth list ended at position 0 and so dropped it.
  for (size_t l = 0; l < lists.size(); ++l) {
    for (const Item& i : lists[l]) {
      EXPECT_EQ(s.Phone(0, i.position, i.key, i.name, i.connected), i.news)
          << "list " << l << " position " << i.position;
    }
  }
  // The description shows the whole latest list, including the Galaxy item that was just judged a
  // repeat. Phones are shown for an engine that was never opened, and the last line shows the
  // values of a state that heard no Blank or Active.
  EXPECT_EQ(s.Describe(1),
            "engine 0: not opened, format 0\n"
            "engine 0: phone 0 key=33 name=\"Pixel\" connected=0\n"
            "engine 0: phone 1 key=22 name=\"Galaxy\" connected=1\n"
            "blank 0, active engine none\n");
}

// Three engines are left at different stages: 0 opened and with a status, 1 only opened, 2 only
// uninitialised. Describe has to word each one differently.
TEST(HostState, DescribeShowsWhatTheHostDidAndHeard) {
  HostState s;
  s.Opened(0);
  s.Opened(1);
  s.Status(0, 1);
  s.VideoSize(0, 1280, 720);
  s.Control(0, 5, -3);
  s.Format(0, 6);
  s.Format(9, 2);  // not an engine: ignored
  s.Blank(1);
  s.Active(1);
  s.Phone(0, 0, "1139230582", "Demo \"1\"", 1);
  s.Uninitialised(2);
  // The argument is the number of engines to describe, here 0 to 2. A status takes the place of
  // "opened"; video and control appear only for the engine that reported them, while the format is
  // shown for each engine, 0 when none was set. Quotes inside a phone's name are escaped, so the
  // name's end stays clear.
  EXPECT_EQ(s.Describe(3),
            "engine 0: status 1 (streaming), format 6, video 1280x720, control 5 = -3\n"
            "engine 0: phone 0 key=1139230582 name=\"Demo \\\"1\\\"\" connected=1\n"
            "engine 1: opened, format 0\n"
            "engine 2: uninitialised, format 0\n"
            "blank 1, active engine 1\n");
  EXPECT_EQ(s.LastStatus(0), 1);
  // Opening an engine is not a status. The answer is nullopt and not 0, since 0 is a status an
  // engine can report.
  EXPECT_EQ(s.LastStatus(1), std::nullopt);
}

// The verdict comes from the text of "adb devices" alone. The header line tells "no phone" from
// "adb failed": with the header and no rows the result is a note, without the header it is a fix
// that quotes the output, or says "no output" when there is none.
TEST(Doctor, AdbDevicesOutput) {
  struct Case {
    const char* output;
    Verdict verdict;
    const char* start;  // the start of the line's text
  };
  // One phone in state "device" is enough for ok, even beside an unauthorized one. The case with
  // \r\n line ends also needs the \r removed from the state, or the text would not begin with "A
  // (device)". The daemon's start-up lines before the header must be read neither as phones nor as
  // a failure.
  for (const Case& c : {
           Case{"List of devices attached\nR58M1234\tdevice\n\n", Verdict::kOk,
                "R58M1234 (device)"},
           Case{"List of devices attached\r\nA\tdevice\r\nB\tunauthorized\r\n", Verdict::kOk,
                "A (device)"},
           Case{"List of devices attached\nB\tunauthorized\n", Verdict::kFix,
                "B (unauthorized): accept \"Allow USB debugging\""},
           // No phone on USB is no fault: Wi-Fi phones need none.
           Case{"* daemon not running; starting now at tcp:5037\n"
                "* daemon started successfully\nList of devices attached\n\n",
                Verdict::kNote, "no Android phone on USB"},
           Case{"adb: cannot connect to daemon\n", Verdict::kFix,
                "\"adb devices\" failed (adb: cannot connect to daemon)"},
           Case{"", Verdict::kFix, "\"adb devices\" failed (no output)"},
       }) {
    DoctorCheck check = AdbDevicesCheck(c.output);
    EXPECT_EQ(check.verdict, c.verdict) << c.output;
    EXPECT_EQ(check.name, "adb");
    EXPECT_TRUE(check.text.starts_with(c.start)) << check.text;
  }
}

// Two steps are tested together: ParseServiceStatus turns the service's answer into a
// ServiceStatus, and DeviceServiceChecks turns that into the doctor's lines. An answer that is a
// message instead of JSON means not running, and the message is repeated in the line without its
// newline.
TEST(Doctor, DeviceServiceStatus) {
  ServiceStatus down = ParseServiceStatus("zelvo-devices: the device service is not running\n");
  EXPECT_FALSE(down.running);
  std::vector<DoctorCheck> downChecks = DeviceServiceChecks(down);
  // A service that is down gives one line only; nothing is said about its outputs. The ASSERT also
  // guards the [0] below.
  ASSERT_EQ(downChecks.size(), 1u);
  EXPECT_EQ(downChecks[0].verdict, Verdict::kFix);
  EXPECT_TRUE(downChecks[0].text.starts_with(
      "not running (zelvo-devices: the device service is not running): start it with systemctl "
      "--user enable --now zelvo-devices"))
      << downChecks[0].text;

  // Left without the outer braces so that a case can append its own output fields. Cases that
  // spell out their whole JSON keep the same numbers, 2 cameras with 1 attached and 3 microphones,
  // because the loop below expects these for every case.
  const std::string cameras =
      R"("cameras":[{"attached":true},{"attached":false}],"microphones":[{},{},{}])";
  struct Case {
    std::string status;
    Verdict outputs;
    const char* outputsText;
  };
  // Outputs may come as a list of names, a list of objects with "name" or "kind", a
  // comma-separated string, or fields of each camera; "none" counts as no output. An output with
  // "connected" or "daemon" true is working. With pipewire unconnected and v4l2loopback "missing",
  // both wait and the verdict is fix; once pipewire is connected, it leads the text, v4l2loopback
  // moves behind "waiting:", and the verdict is ok.
  for (
      const Case& c : {
          Case{"{" + cameras + "}", Verdict::kFix, "none: "},
          Case{"{" + cameras + R"(,"outputs":[]})", Verdict::kFix, "none: "},
          Case{"{" + cameras + R"(,"outputs":["pipewire"]})", Verdict::kOk, "pipewire"},
          Case{"{" + cameras + R"(,"outputs":[{"name":"pipewire"},{"kind":"v4l2loopback"}]})",
               Verdict::kOk, "pipewire, v4l2loopback"},
          Case{"{" + cameras + R"(,"output":"none"})", Verdict::kFix, "none: "},
          Case{"{" + cameras + R"(,"output":"pipewire,v4l2loopback"})", Verdict::kOk,
               "pipewire, v4l2loopback"},
          // Running but showing no device yet: waiting is a fix while no
          // output shows a device, and a remark beside one that does.
          Case{R"({"cameras":[{"attached":true,"outputs":[{"name":"pipewire","connected":false},)"
               R"({"name":"v4l2loopback","state":"missing"}]},{}],"microphones":[{},{},{}],)"
               R"("output":"pipewire,v4l2loopback"})",
               Verdict::kFix,
               "waiting: pipewire (for a PipeWire daemon), v4l2loopback (for its devices); "},
          Case{R"({"cameras":[{"attached":true,"outputs":[{"name":"pipewire","connected":true},)"
               R"({"name":"v4l2loopback","state":"missing"}]},{"outputs":[{"name":"pipewire",)"
               R"("connected":true},{"name":"v4l2loopback","state":"failed"}]}],)"
               R"("microphones":[{},{},{}],"output":"pipewire,v4l2loopback"})",
               Verdict::kOk, "pipewire; waiting: v4l2loopback (for its devices)"},
          // Connected to PipeWire with no node yet (no engine attached): publishing.
          Case{R"({"cameras":[{"attached":true,"outputs":[{"name":"pipewire","connected":false,)"
               R"("daemon":true}]},{}],"microphones":[{},{},{}],"output":"pipewire"})",
               Verdict::kOk, "pipewire"},
          Case{R"({"cameras":[{"attached":true,"outputs":[{"name":"pipewire","connected":false,)"
               R"("daemon":false}]},{}],"microphones":[{},{},{}],"output":"pipewire"})",
               Verdict::kFix, "waiting: pipewire (for a PipeWire daemon)"},
          // Named per camera: each name once.
          Case{
              R"({"cameras":[{"attached":true,"output":"pipewire"},{"output":["pipewire","none"]}],)"
              R"("microphones":[{},{},{}]})",
              Verdict::kOk, "pipewire"},
      }) {
    ServiceStatus service = ParseServiceStatus(c.status);
    EXPECT_TRUE(service.running) << c.status;
    // A camera without an "attached" field counts as not attached, which is why `{}` and
    // `{"attached":false}` give the same count.
    EXPECT_EQ(service.attached, 1u) << c.status;
    std::vector<DoctorCheck> checks = DeviceServiceChecks(service);
    // The order is fixed: the service's own line first, its outputs second. The indexes below rely
    // on it.
    ASSERT_EQ(checks.size(), 2u) << c.status;
    EXPECT_EQ(checks[0], (DoctorCheck{"device service", Verdict::kOk,
                                      "runs with 2 cameras and 3 microphones"}));
    EXPECT_EQ(checks[1].name, "device outputs");
    EXPECT_EQ(checks[1].verdict, c.outputs) << c.status;
    EXPECT_TRUE(checks[1].text.starts_with(c.outputsText)) << checks[1].text;
  }
}

// The engine host's verdict over what the host reports and how many cameras
// of the device service it feeds: a service that runs with no host feeds no
// camera, which is a fault however healthy the rest looks.
TEST(Doctor, EngineHostVerdicts) {
  // The three services differ in what the host can feed: running with no camera attached, running
  // with one attached, and not running at all.
  ServiceStatus none = ParseServiceStatus(R"({"cameras":[{},{}],"microphones":[]})");
  ServiceStatus fed = ParseServiceStatus(R"({"cameras":[{"attached":true},{}],"microphones":[]})");
  ServiceStatus down = ParseServiceStatus("zelvo-devices: the device service is not running");
  // The fourth value is the status, worded below as "looking for a phone" (0), "streaming" (1) and
  // "failed to open" (3). Of the streaming engine's two phones only Pixel is connected, so it is
  // named as the source, while both are listed as seen.
  HostEngine idle{0, true, false, 0, {}};
  HostEngine streaming{0, true, false, 1, {{"K1", "Pixel", true}, {"K2", "Other", false}}};
  HostEngine failed{1, true, false, 3, {}};
  struct Case {
    const char* what;
    HostReport host;
    ServiceStatus service;
    Verdict verdict;
    std::string text;
  };
  // A single working engine is enough: a failed one beside a streaming one leaves the verdict ok,
  // but when all have failed it is a fix even with a camera attached. With the service down, the
  // "feeding" part is left out and the host is not blamed for feeding nothing.
  for (const Case& c : {
           Case{"no host",
                {false, "no daemon listens", {}},
                fed,
                Verdict::kFix,
                "not running (no daemon listens): no camera gets a picture without it; start it "
                "with systemctl --user enable --now zelvo-webcam"},
           Case{"host, nothing fed",
                {true, "", {idle}},
                none,
                Verdict::kFix,
                "runs 1 engine (engine 0 looking for a phone), feeding 0 cameras, no phone "
                "seen: no camera of the device service is fed"},
           Case{"every engine failed",
                {true, "", {failed}},
                fed,
                Verdict::kFix,
                "runs 1 engine (engine 1 failed to open), feeding 1 camera, no phone seen: no "
                "engine is open"},
           Case{"no engines",
                {true, "", {}},
                fed,
                Verdict::kFix,
                "runs 0 engines, feeding 1 camera"},
           Case{"streaming",
                {true, "", {streaming, failed}},
                fed,
                Verdict::kOk,
                "runs 2 engines (engine 0 streaming from \"Pixel\", engine 1 failed to open), "
                "feeding 1 camera, phones seen: \"Pixel\", \"Other\""},
           Case{"no service to feed",
                {true, "", {idle}},
                down,
                Verdict::kOk,
                "runs 1 engine (engine 0 looking for a phone), no phone seen"},
       }) {
    DoctorCheck check = EngineHostCheck(c.host, c.service);
    EXPECT_EQ(check.name, "engine host");
    EXPECT_EQ(check.verdict, c.verdict) << c.what << ": " << check.text;
    EXPECT_TRUE(check.text.starts_with(c.text)) << c.what << ": " << check.text;
  }
}

// Failing to reach the bus or the store is only a note, with the reason in brackets. A store that
// answers but holds no entry is ok, since nothing has been refused.
TEST(Doctor, CameraPermissionVerdicts) {
  using Found = CameraPermissions::Found;
  struct Case {
    CameraPermissions permissions;
    Verdict verdict;
    std::string text;  // its start
  };
  // One refusal decides the verdict, whatever the other programs were granted. The reset command
  // is meant for a shell, so the id it's becomes 'it'\''s': close the quote, add an escaped one,
  // open it again.
  for (const Case& c : {
           Case{{Found::kNoBus, "No such file or directory", {}},
                Verdict::kNote,
                "no session bus (No such file or directory)"},
           Case{{Found::kNoStore, "not activatable", {}},
                Verdict::kNote,
                "the desktop portal's permission store does not answer (not activatable)"},
           Case{{Found::kNoEntry, "", {}}, Verdict::kOk, "the desktop portal has stored none yet"},
           Case{{Found::kEntry, "", {{"org.example.Call", {"yes"}}}},
                Verdict::kOk,
                "the desktop portal lets \"org.example.Call\" use the camera"},
           // Only the refused one is named in the fix, with its own reset command;
           // an app id that would break out of the shell's quotes stays quoted.
           Case{{Found::kEntry, "", {{"org.example.Call", {"yes"}}, {"it's", {"no"}}}},
                Verdict::kFix,
                "the desktop portal refuses the camera to \"it's\" (a dialog closed once stores "
                "that; the program then finds no camera without asking again); reset with: "
                "busctl --user call org.freedesktop.impl.portal.PermissionStore "
                "/org/freedesktop/impl/portal/PermissionStore "
                "org.freedesktop.impl.portal.PermissionStore DeletePermission sss devices camera "
                "'it'\\''s'"},
       }) {
    DoctorCheck check = CameraPermissionCheck(c.permissions);
    EXPECT_EQ(check.name, "camera permission");
    EXPECT_EQ(check.verdict, c.verdict) << check.text;
    EXPECT_TRUE(check.text.starts_with(c.text)) << check.text;
  }
}

// Returns the parser's error, or an empty string on success, so one comparison covers both. The
// program name goes in before the pointers are taken, because inserting can move the strings that
// argv points to. No null pointer ends the array; the count passed along is its only bound.
std::string Parse(std::vector<std::string> args, HostOptions* options) {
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
  // Back to the defaults before each parse, so that a value set by an earlier command line can't
  // make a later expectation pass.
  o = {};
  EXPECT_EQ(Parse({"--send", "select 0 123"}, &o), "");
  EXPECT_EQ(o.send, "select 0 123");
  o = {};
  // The joined form, --listen=0.5, is used here and the form with a space in the cases below.
  // Exact comparison works because 0.5 has an exact binary value.
  EXPECT_EQ(Parse({"--doctor", "--listen=0.5"}, &o), "");
  EXPECT_TRUE(o.doctor);
  EXPECT_EQ(o.listenSeconds, 0.5);
  // The mode conflict is found in either order, also when --send has its value in between. The
  // listening times lie just outside the range of 0 to 600, and "-1" must be taken as the value of
  // --listen, not as another option, for its message to quote it.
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

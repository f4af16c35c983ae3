// The programs' JSON event lines: the bytes each kind of value becomes, lines
// that stay whole when threads write at once, and the file they append to.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "formats/JsonLines.h"
#include "support/TestEnvironment.h"

namespace zelvo::formats {
namespace {

// What `write` printed through a JsonLines on a temporary file.
template <typename Write>
std::string Printed(Write write) {
  FILE* file = tmpfile();
  if (file == nullptr) return "no temporary file";
  {
    JsonLines lines(file);
    write(lines);
  }
  std::string text;
  rewind(file);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  fclose(file);
  return text;
}

TEST(JsonLines, TextIsValidUtf8WithControlCharactersEscaped) {
  struct Case {
    const char* name;
    std::string text;
    const char* line;  // {"s":...} as written
  } cases[] = {
      {"plain", "Pixel 7", "{\"s\":\"Pixel 7\"}\n"},
      // Valid UTF-8 is kept as it is: 'ü' C3 BC, '€' E2 82 AC, U+1F4F1 F0 9F 93 B1.
      {"utf-8", "J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x93\xB1",
       "{\"s\":\"J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x93\xB1\"}\n"},
      {"quote and backslash", "a\"b\\c", "{\"s\":\"a\\\"b\\\\c\"}\n"},
      // Control characters: the short escapes where JSON has them, \u00XX
      // (lower case) for the rest. DEL needs no escape in JSON.
      {"controls", std::string("\x00\x01\x08\t\n\x0C\r\x1F\x7F", 9),
       "{\"s\":\"\\u0000\\u0001\\b\\t\\n\\f\\r\\u001f\x7F\"}\n"},
      // Each byte that is not part of valid UTF-8 becomes U+FFFD (EF BF BD):
      // a stray byte, a sequence cut off at the end, an overlong form, a
      // surrogate, a code point above U+10FFFF.
      {"stray bytes", "\xFF\xFE", "{\"s\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}\n"},
      {"cut off", "ok\xE2\x82", "{\"s\":\"ok\xEF\xBF\xBD\"}\n"},
      {"overlong", "\xC0\xAF", "{\"s\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}\n"},
      {"surrogate", "\xED\xA0\x80", "{\"s\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}\n"},
      {"above U+10FFFF", "\xF4\x90\x80\x80",
       "{\"s\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string printed = Printed([&](JsonLines& lines) { lines.Write(Json{{"s", c.text}}); });
    EXPECT_EQ(printed, c.line);
    // And a strict reader takes the line.
    EXPECT_FALSE(Json::parse(printed, nullptr, false).is_discarded()) << printed;
  }
}

TEST(JsonLines, FloatsAreTheirShortestDecimalForm) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    const char* number;
  } cases[] = {
      {0.5f, "0.5"},
      {-1.25f, "-1.25"},
      {0.1f, "0.1"},  // not the double's 0.10000000149011612
      {29.97f, "29.97"},
      {3.0f, "3"},  // a whole number as an integer, not 3.0
      {0.0f, "0"},
      {-0.0f, "-0.0"},  // an integer has no negative zero
      {16777216.0f, "16777216"},
      {1e10f, "10000000000"},
      {1e20f, "1e+20"},
      {3.4e38f, "3.4e+38"},
      {1e-7f, "1e-07"},
      {0.0001f, "0.0001"},
      {123456.7f, "123456.7"},
      {std::nanf(""), "null"},  // JSON has no NaN or infinity
      {inf, "null"},
      {-inf, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(Printed([&](JsonLines& lines) {
                lines.Write(Json{{"f", FloatNumber(c.value)}});
              }),
              std::string("{\"f\":") + c.number + "}\n");
  }
}

TEST(JsonLines, KeysKeepTheirOrderAndTimesTheirMilliseconds) {
  EXPECT_EQ(Printed([](JsonLines& lines) {
              Json line = {{"event", "x"}, {"b", 1}, {"a", 2}};
              line["t"] = ToMilliseconds(1.23456);
              lines.Write(line);
              lines.WriteText("plain text");
            }),
            "{\"event\":\"x\",\"b\":1,\"a\":2,\"t\":1.235}\nplain text\n");
}

// Two writers on one stream (as the headless host's events and errors share
// standard error), from several threads, with lines longer than the stream's
// buffer: each line stays whole, and each thread's lines keep their order.
TEST(JsonLines, LinesFromManyThreadsStayWhole) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  const std::string filler(3 * BUFSIZ, 'x');
  {
    JsonLines events(file), errors(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          JsonLines& lines = t % 2 == 0 ? events : errors;
          lines.Write(Json{{"thread", t}, {"line", i}, {"filler", filler}});
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  rewind(file);
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  fclose(file);
  int next[kThreads] = {};
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the last line has no end";
    Json line = Json::parse(text.substr(at, end - at), nullptr, false);
    ASSERT_TRUE(line.is_object()) << "a line is broken at byte " << at;
    int t = line.value("thread", -1);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(line.value("line", -1), next[t]++);
    EXPECT_EQ(line.value("filler", ""), filler);
    at = end + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

TEST(JsonLines, AFileIsAppendedToAndAMissingFolderRefused) {
  test::TestEnvironment dir;
  const std::string path = dir.Root() + "/events.jsonl";
  {
    FILE* earlier = fopen(path.c_str(), "w");
    ASSERT_NE(earlier, nullptr);
    fputs("{\"earlier\":true}\n", earlier);
    fclose(earlier);
  }
  {
    JsonLines lines;
    lines.Write(Json{{"before", "open"}});  // no stream yet: nothing
    ASSERT_TRUE(lines.Open(path));
    lines.Write(Json{{"event", "open"}});
    // Flushed at once: a reader sees the line while the writer lives.
    FILE* reader = fopen(path.c_str(), "r");
    ASSERT_NE(reader, nullptr);
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, reader);
    fclose(reader);
    EXPECT_EQ(std::string(buf, n), "{\"earlier\":true}\n{\"event\":\"open\"}\n");
  }
  JsonLines missing;
  EXPECT_FALSE(missing.Open(dir.Root() + "/no such folder/events.jsonl"));
  missing.Write(Json{{"event", "lost"}});  // does nothing, and does not crash
}

}  // namespace
}  // namespace zelvo::formats

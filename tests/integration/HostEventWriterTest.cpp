// zelvo-host's output lines for the phone's relay messages, in both formats:
// each kind keeps its own mix of integer and float fields.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "host/EventWriter.h"

namespace zelvo::host {
namespace {

// Everything `write` printed through a writer in the given format, with
// JSON's time field taken out.
template <typename Write>
std::string Printed(bool json, Write write) {
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  if (out == nullptr || err == nullptr) return "no temporary file";
  {
    EventWriter writer(json, out, err, std::chrono::steady_clock::now());
    write(writer);
  }
  std::string text;
  rewind(out);
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  fclose(out);
  fclose(err);
  for (size_t at = text.find(",\"t\":"); at != std::string::npos; at = text.find(",\"t\":", at)) {
    size_t end = text.find('}', at);
    if (end == std::string::npos) break;
    text.erase(at, end - at);
  }
  return text;
}

TEST(HostEventWriter, RelayLinesKeepEachFieldsType) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    void (*write)(EventWriter&);
    const char* text;
    const char* json;
  } cases[] = {
      {"A", [](EventWriter& w) { w.RelayA(0, 1, -2, 3, 2147483647); },
       "engine 0: relay A 1 -2 3 2147483647\n",
       "{\"event\":\"relay\",\"engine\":0,\"kind\":\"A\",\"a\":1,\"b\":-2,\"c\":3,"
       "\"d\":2147483647}\n"},
      {"B", [](EventWriter& w) { w.RelayB(1, 0.5f, -1.25f, 3.0f, 7); },
       "engine 1: relay B 0.5 -1.25 3 7\n",
       "{\"event\":\"relay\",\"engine\":1,\"kind\":\"B\",\"a\":0.5,\"b\":-1.25,\"c\":3,\"d\":7}\n"},
      {"C", [](EventWriter& w) { w.RelayC(2, 0.1f, 2.0f, -4.5f, 100.0f); },
       "engine 2: relay C 0.1 2 -4.5 100\n",
       "{\"event\":\"relay\",\"engine\":2,\"kind\":\"C\",\"a\":0.1,\"b\":2,\"c\":-4.5,"
       "\"d\":100}\n"},
      {"D", [](EventWriter& w) { w.RelayD(3, 5, 6, 7, -8); }, "engine 3: relay D 5 6 7 -8\n",
       "{\"event\":\"relay\",\"engine\":3,\"kind\":\"D\",\"a\":5,\"b\":6,\"c\":7,\"d\":-8}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Printed(false, c.write), c.text);
    EXPECT_EQ(Printed(true, c.write), c.json);
  }
  // JSON has no NaN: a float field that is not finite is written as null.
  EXPECT_EQ(
      Printed(true, [&](EventWriter& w) { w.RelayC(0, nan, 1.0f, 1.0f, 1.0f); }),
      "{\"event\":\"relay\",\"engine\":0,\"kind\":\"C\",\"a\":null,\"b\":1,\"c\":1,\"d\":1}\n");
}

// A phone's key and name come from the network: the JSON line is valid JSON
// whatever they hold (a byte that is not part of valid UTF-8 as U+FFFD, EF BF
// BD), and the text line shows such a byte as \xXX.
TEST(HostEventWriter, PhoneLinesShowAnyNameSafely) {
  struct Case {
    const char* name;
    const char* key;
    const char* phoneName;
    const char* text;
    const char* json;
  } cases[] = {
      {"plain", "k1", "Pixel 7", "engine 0: phone 2 key=k1 name=\"Pixel 7\" connected=1\n",
       "{\"event\":\"phone\",\"engine\":0,\"position\":2,\"key\":\"k1\",\"name\":\"Pixel "
       "7\",\"connected\":1}\n"},
      {"utf-8 and quotes", "a b", "J\xC3\xBCrgen's \"phone\"",
       "engine 0: phone 2 key=\"a b\" name=\"J\xC3\xBCrgen's \\\"phone\\\"\" connected=1\n",
       "{\"event\":\"phone\",\"engine\":0,\"position\":2,\"key\":\"a "
       "b\",\"name\":\"J\xC3\xBCrgen's "
       "\\\"phone\\\"\",\"connected\":1}\n"},
      {"controls", "k", "a\tb\nc\x01",
       "engine 0: phone 2 key=k name=\"a\\tb\\nc\\x01\" connected=1\n",
       "{\"event\":\"phone\",\"engine\":0,\"position\":2,\"key\":\"k\",\"name\":"
       "\"a\\tb\\nc\\u0001\",\"connected\":1}\n"},
      {"not utf-8", "\xFF", "ok\xE2\x82",
       "engine 0: phone 2 key=\"\\xff\" name=\"ok\\xe2\\x82\" connected=1\n",
       "{\"event\":\"phone\",\"engine\":0,\"position\":2,\"key\":\"\xEF\xBF\xBD\",\"name\":"
       "\"ok\xEF\xBF\xBD\",\"connected\":1}\n"},
      {"none", nullptr, nullptr, "engine 0: phone 2 key=\"\" name=\"\" connected=1\n",
       "{\"event\":\"phone\",\"engine\":0,\"position\":2,\"key\":null,\"name\":null,"
       "\"connected\":1}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto write = [&c](EventWriter& w) { w.Phone(0, 2, c.key, c.phoneName, 1); };
    EXPECT_EQ(Printed(false, write), c.text);
    std::string json = Printed(true, write);
    EXPECT_EQ(json, c.json);
    EXPECT_FALSE(nlohmann::json::parse(json, nullptr, false).is_discarded()) << json;
  }
}

// The time is the last field, in seconds to the millisecond.
TEST(HostEventWriter, JsonLinesEndWithTheirTime) {
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  {
    EventWriter writer(true, out, stderr,
                       std::chrono::steady_clock::now() - std::chrono::milliseconds(1500));
    writer.Stopped();
  }
  rewind(out);
  char buf[256] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, out);
  fclose(out);
  nlohmann::ordered_json line = nlohmann::ordered_json::parse(std::string(buf, n), nullptr, false);
  ASSERT_TRUE(line.is_object()) << buf;
  ASSERT_EQ(line.size(), 2u) << buf;
  EXPECT_EQ(line.begin().key(), "event");
  EXPECT_EQ((++line.begin()).key(), "t");
  double t = line.value("t", 0.0);
  EXPECT_GE(t, 1.5);
  EXPECT_EQ(t, std::round(t * 1000) / 1000) << "to the millisecond";
}

}  // namespace
}  // namespace zelvo::host

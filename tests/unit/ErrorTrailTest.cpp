#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "FakeTransport.h"
#include "link/Commands.h"
#include "platform/SettingsStore.h"
#include "support/TestEnvironment.h"
#include "trail/ErrorTrail.h"

namespace zelvo {
namespace {

using link::ReportErrorTrail;
using trail::Record;

std::string Bytes(const char* text) {
  return std::string(text, std::strlen(text) + 1);
}
std::string RegSz(const char* text) {
  return std::string("\x01\x00\x00\x00", 4) + Bytes(text);
}

class ErrorTrailTest : public ::testing::Test {
 protected:
  test::TestEnvironment env;
};

TEST_F(ErrorTrailTest, FirstFailureWinsAndIsStoredAsRegSz) {
  Record("s", 187);
  Record("s", 208);
  // 01 00 00 00 | "we:s:187" | 00
  EXPECT_EQ(env.StoredTrail(), RegSz("we:s:187"));
}

TEST_F(ErrorTrailTest, SiteCodesWithDetails) {
  Record("so.5000000.8", 196);
  EXPECT_EQ(env.StoredTrail(), RegSz("we:so.5000000.8:196"));
}

TEST_F(ErrorTrailTest, ReportSendsTheExact268BytesAndDeletesTheValue) {
  Record("s", 187);
  test::FakeTransport phone;
  ReportErrorTrail(phone);
  auto sent = phone.Sent();
  ASSERT_EQ(sent.size(), 1u);
  std::vector<uint8_t> want(268, 0);
  const uint8_t head[12] = {
      0x0C, 0x01, 0x00, 0x0C,  // header: length 268 (0x10C), type 0x0C
      0x0C, 0x00, 0x00, 0x00,  // host identity, first word 12
      0x07, 0x00, 0x00, 0x00,  // host identity, second word 7
  };
  std::memcpy(want.data(), head, 12);
  std::memcpy(want.data() + 12, "we:s:187", 8);
  EXPECT_EQ(sent[0], want);
  EXPECT_TRUE(env.StoredTrail().empty());
  // Reported: the next failure is recorded again.
  Record("qc", 403);
  EXPECT_EQ(env.StoredTrail(), RegSz("we:qc:403"));
}

TEST_F(ErrorTrailTest, NothingStoredSendsNothing) {
  test::FakeTransport phone;
  ReportErrorTrail(phone);  // the key does not even exist
  EXPECT_TRUE(phone.Sent().empty());
  platform::DefaultSettingsStore().CreateKey(trail::kTrailKey);
  ReportErrorTrail(phone);  // the key exists, the value does not
  EXPECT_TRUE(phone.Sent().empty());
}

TEST_F(ErrorTrailTest, ADwordValueBlocksRecordsAndIsReportedEmpty) {
  auto& store = platform::DefaultSettingsStore();
  ASSERT_EQ(store.CreateKey(trail::kTrailKey), 0);
  uint8_t dword[4] = {5, 0, 0, 0};
  ASSERT_EQ(store.WriteValue(trail::kTrailKey, "erd", platform::kRegDword, dword, 4), 0);
  Record("s", 187);
  EXPECT_EQ(env.StoredTrail(), std::string("\x04\x00\x00\x00\x05\x00\x00\x00", 8));
  test::FakeTransport phone;
  ReportErrorTrail(phone);
  auto sent = phone.Sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 268u);
  EXPECT_EQ(sent[0][0], 0x0C);
  EXPECT_TRUE(std::all_of(sent[0].begin() + 12, sent[0].end(), [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(env.StoredTrail().empty());
}

TEST_F(ErrorTrailTest, OverLongTextIsReplacedByRecordAndDroppedByReport) {
  auto& store = platform::DefaultSettingsStore();
  ASSERT_EQ(store.CreateKey(trail::kTrailKey), 0);
  std::string longText(300, 'x');
  ASSERT_EQ(store.WriteValue(trail::kTrailKey, "erd", platform::kRegSz, longText.c_str(),
                             longText.size() + 1),
            0);
  // A stored text of 256 bytes or more does not count as a stored failure.
  Record("s", 219);
  EXPECT_EQ(env.StoredTrail(), RegSz("we:s:219"));

  std::string text254(254, 'y');  // 255 bytes with its terminator: fits the report field
  ASSERT_EQ(store.WriteValue(trail::kTrailKey, "erd", platform::kRegSz, text254.c_str(), 255), 0);
  test::FakeTransport phone;
  ReportErrorTrail(phone);
  ASSERT_EQ(phone.Sent().size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(phone.Sent()[0].data() + 12)), text254);

  std::string text255(255, 'z');  // needs 256 bytes: too long for the report
  ASSERT_EQ(store.WriteValue(trail::kTrailKey, "erd", platform::kRegSz, text255.c_str(), 256), 0);
  test::FakeTransport second;
  ReportErrorTrail(second);
  EXPECT_TRUE(second.Sent().empty());
  EXPECT_TRUE(env.StoredTrail().empty());
}

TEST_F(ErrorTrailTest, LongSiteCodesAreCutToTheirFields) {
  std::string code(150, 'c');
  Record(code.c_str(), 1);
  std::string stored = env.StoredTrail();
  // "we:" + at most 99 characters of site text + NUL, after the 4-byte type.
  ASSERT_EQ(stored.size(), 4u + 3u + 99u + 1u);
  EXPECT_EQ(stored.substr(4, 3), "we:");
  EXPECT_EQ(stored.substr(7, 99), std::string(99, 'c'));
}

// The phone reads a site by its code and number: no two sites share both,
// and each has a code and a number.
TEST(TrailSites, EverySiteIsDistinct) {
  for (size_t i = 0; i < std::size(trail::kAllSites); ++i) {
    const trail::Site& a = trail::kAllSites[i];
    EXPECT_NE(a.number, 0) << a.code;
    EXPECT_NE(std::string(a.code), "") << a.number;
    for (size_t j = i + 1; j < std::size(trail::kAllSites); ++j) {
      EXPECT_FALSE(a == trail::kAllSites[j]) << a.code << ":" << a.number << " twice";
    }
  }
}

// A named site stores the bytes the phone has always received for it.
struct StoredSite {
  trail::Site site;
  const char* detail;
  std::vector<uint8_t> bytes;  // the stored value: REG_SZ type, then the text
};

class TrailSiteBytes : public ErrorTrailTest, public ::testing::WithParamInterface<StoredSite> {};

TEST_P(TrailSiteBytes, AreTheWireBytes) {
  Record(GetParam().site, GetParam().detail);
  std::string stored = env.StoredTrail();
  EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.end()), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Sites, TrailSiteBytes,
    ::testing::Values(
        // 01 00 00 00 (REG_SZ) | "we:s:187" | 00
        StoredSite{trail::site::kNoMicrophone,
                   nullptr,
                   {0x01, 0, 0, 0, 'w', 'e', ':', 's', ':', '1', '8', '7', 0}},
        // 01 00 00 00 | "we:sd:86" | 00
        StoredSite{trail::site::kVideoRingFull,
                   nullptr,
                   {0x01, 0, 0, 0, 'w', 'e', ':', 's', 'd', ':', '8', '6', 0}},
        // 01 00 00 00 | "we:mc:646" | 00
        StoredSite{trail::site::kSystemResolveRefused,
                   nullptr,
                   {0x01, 0, 0, 0, 'w', 'e', ':', 'm', 'c', ':', '6', '4', '6', 0}},
        // 01 00 00 00 | "we:qc:403" | 00
        StoredSite{trail::site::kFormatRequestNotSent,
                   nullptr,
                   {0x01, 0, 0, 0, 'w', 'e', ':', 'q', 'c', ':', '4', '0', '3', 0}},
        // 01 00 00 00 | "we:so" "." "111" (the error) ":214" | 00
        StoredSite{
            trail::site::kReceiveWaitFailed,
            "111",
            {0x01, 0, 0, 0, 'w', 'e', ':', 's', 'o', '.', '1', '1', '1', ':', '2', '1', '4', 0}},
        // 01 00 00 00 | "we:mc" "." "2" (the error) ":94" | 00
        StoredSite{trail::site::kAdbNotStarted,
                   "2",
                   {0x01, 0, 0, 0, 'w', 'e', ':', 'm', 'c', '.', '2', ':', '9', '4', 0}}));

}  // namespace
}  // namespace zelvo

/*
 * Tests the engine table's slot bookkeeping where opens fail for want of a device service, and how
 * a phone's transport is derived from its directory entry. The table reports through a plain
 * callback, so statuses collect in globals under a mutex, and the fixture empties them before each
 * test. The table tests then open, flag and remove engines in a set order, since each expectation
 * depends on how many slots have been opened or emptied so far. The transport test fills the
 * shared phone directory directly and queries it by key text.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "api/EngineTable.h"
#include "discovery/DnsSdBrowser.h"
#include "link/PhoneDirectory.h"
#include "support/TestEnvironment.h"

namespace zelvo::api {
namespace {

std::mutex gLock;
std::vector<std::pair<int32_t, int32_t>> gStatus;  // guarded by gLock

void ZELVO_CALLBACK OnStatus(int32_t engine, int32_t code) {
  std::lock_guard<std::mutex> lock(gLock);
  gStatus.emplace_back(engine, code);
}

class EngineTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(gLock);
    gStatus.clear();
  }
  // Returns a copy, so the comparison in a test runs after the lock is released.
  std::vector<std::pair<int32_t, int32_t>> Statuses() {
    std::lock_guard<std::mutex> lock(gLock);
    return gStatus;
  }
  test::TestEnvironment env;  // no device service: every open fails
};

TEST_F(EngineTableTest, ActiveFlagSkipsEmptySlotsAndUnopenedEngines) {
  EngineTable table;
  table.Initialize(4, OnStatus);
  ASSERT_EQ(table.Open(), 0);
  ASSERT_EQ(table.Open(), 1);
  ASSERT_EQ(table.Open(), 2);
  // A failed open still uses up its slot and returns its index; the failure shows only as code 3,
  // once per engine.
  EXPECT_EQ(Statuses(), (std::vector<std::pair<int32_t, int32_t>>{{0, 3}, {1, 3}, {2, 3}}));

  table.SetActive(2);
  EXPECT_TRUE(table.At(2)->isActive.load());
  table.SetActive(3);  // engine 3 was never opened, but its flag is set all the same
  EXPECT_FALSE(table.At(2)->isActive.load());
  EXPECT_TRUE(table.At(3)->isActive.load());
  // Three engines are opened, so clearing covers indexes 0 to 2 and engine 3 keeps its flag.
  table.SetActive(2);

  // Leaves a null slot between engines 0 and 2, which the next SetActive has to step over to clear
  // engine 2.
  table.Uninitialize(1);
  EXPECT_EQ(table.At(1), nullptr);
  table.SetActive(0);
  EXPECT_TRUE(table.At(0)->isActive.load());
  EXPECT_FALSE(table.At(2)->isActive.load());
  EXPECT_TRUE(table.At(3)->isActive.load());  // beyond the opened count: not cleared
  table.SetActive(1);                         // empty slot: nothing changes
  EXPECT_TRUE(table.At(0)->isActive.load());

  // The uninitialised slot is never opened again; engine 3 still is.
  EXPECT_EQ(table.Open(), 3);
  // Indexes 0 to 3 have all been handed out, so nothing is left although slot 1 is empty.
  EXPECT_EQ(table.Open(), -1);
}

TEST_F(EngineTableTest, BlankReachesOnlyEnginesThatHaveAnOutput) {
  EngineTable table;
  table.Initialize(2, OnStatus);
  table.SetBlank(1);  // no engine opened yet: nothing to set
  ASSERT_EQ(table.Open(), 0);
  ASSERT_NE(table.At(0)->Output(), nullptr);  // a failed open keeps its output
  EXPECT_FALSE(table.At(0)->Output()->blank.load());
  // Any nonzero value means blank: 7 is stored as true.
  table.SetBlank(7);
  EXPECT_TRUE(table.At(0)->Output()->blank.load());
  EXPECT_EQ(table.At(1)->Output(), nullptr);
  ASSERT_EQ(table.Open(), 1);
  EXPECT_FALSE(table.At(1)->Output()->blank.load());  // opened later: not blank
  table.SetBlank(0);
  EXPECT_FALSE(table.At(0)->Output()->blank.load());
}

TEST_F(EngineTableTest, CountsAndIndexes) {
  {
    EngineTable none;
    none.Initialize(0, OnStatus);
    none.Refresh();  // no engine 0: nothing to touch
    EXPECT_EQ(none.Open(), -1);
    EXPECT_TRUE(Statuses().empty());
  }
  EngineTable table;
  // Six are requested but only indexes 0 to 3 get an engine.
  table.Initialize(6, OnStatus);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_NE(table.At(i), nullptr);
  EXPECT_EQ(table.At(4), nullptr);
  EXPECT_EQ(table.At(0xFFFFFFFFu), nullptr);  // -1 as an index
  table.Uninitialize(9);
  table.Refresh();
  ASSERT_NE(table.At(0)->Browser(), nullptr);
  EXPECT_EQ(table.At(0)->Browser()->restartBudget.load(), 10);
  EXPECT_EQ(table.At(1)->Browser(), nullptr);
}

// EPhoneTransport: how discovery found each phone, linked or not.
TEST(EngineTablePhoneTransport, ComesFromHowThePhoneWasFound) {
  link::PhoneDirectory& directory = link::PhoneDirectory::Instance();
  // The directory is shared by the whole process, so it is emptied before and after to keep
  // entries from crossing between tests.
  directory.Clear();
  struct Case {
    const char* name;
    uint8_t first;  // the key's low byte
    uint32_t kind;
    bool wifi, adb, usbLink;
    int32_t transport;
  } cases[] = {
      {"announced on the network", 1, 2, true, false, false, ZELVO_TRANSPORT_NETWORK},
      {"forwarded by adb", 2, 2, false, true, true, ZELVO_TRANSPORT_USB},
      {"on both: USB, as an engine links", 3, 2, true, true, true, ZELVO_TRANSPORT_USB},
      {"no route left", 4, 2, false, false, false, ZELVO_TRANSPORT_UNKNOWN},
      {"a kind no engine takes", 5, 9, true, false, false, ZELVO_TRANSPORT_UNKNOWN},
  };
  {
    std::lock_guard<std::mutex> lock(directory.Lock());
    for (const Case& c : cases) {
      link::PhoneEntry e;
      e.kind = c.kind;
      e.id.bytes[0] = c.first;
      e.id.bytes[15] = 0x55;
      // Setting the family alone makes a route count; the address itself stays at its default.
      if (c.wifi) e.wifiAddress4.sin_family = platform::kFamilyIPv4;
      if (c.adb) e.adbAddress.sin_family = platform::kFamilyIPv4;
      e.usbLink = c.usbLink;
      directory.Entries().push_back(e);
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text "3" finds the entry whose first id byte is 3, although byte 15 is 0x55, so that
    // last byte plays no part in the key.
    EXPECT_EQ(EngineTable::PhoneTransport(std::to_string(c.first)), c.transport);
  }
  EXPECT_EQ(EngineTable::PhoneTransport("99"), ZELVO_TRANSPORT_UNKNOWN);
  EXPECT_EQ(EngineTable::PhoneTransport(""), ZELVO_TRANSPORT_UNKNOWN);
  directory.Clear();
}

}  // namespace
}  // namespace zelvo::api

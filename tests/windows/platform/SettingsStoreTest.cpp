// The settings store in Wine's real registry, under a key of the test's own
// (removed before and after), read back both through the store and through
// the registry's own calls.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/SettingsStore.h"

namespace zelvo::platform {
namespace {

// Checks the settings store against the real registry: tests write through store_ and read back
// through it, or through RawValue, which bypasses the store to see the type and UTF-16 data that
// were kept. The two constants must agree, since the fixture clears the tree at kTestRoot around
// each test and kKey lies one level below it.
constexpr const char* kKey = "Software\\Zelvo\\webcam-platform-test\\inner";
constexpr const wchar_t* kTestRoot = L"Software\\Zelvo\\webcam-platform-test";

class SettingsStoreTest : public ::testing::Test {
 protected:
  // The result is ignored because the tree is normally absent here. Starting without it matters:
  // the first test expects kErrorFileNotFound before it creates the key.
  void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, kTestRoot); }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kTestRoot); }

  // The value as the registry holds it: its type and UTF-16 data.
  static bool RawValue(const wchar_t* name, DWORD* type, std::wstring* text) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Zelvo\\webcam-platform-test\\inner", 0,
                      KEY_READ, &key) != ERROR_SUCCESS) {
      return false;
    }
    wchar_t data[256] = {};
    DWORD size = sizeof data;
    // size goes in as the capacity in bytes and comes back as the bytes stored. "we:s:187" with
    // its terminator is 9 UTF-16 units, so 18 bytes come back and the text gets 9 characters.
    LONG r = RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    *text = std::wstring(data, size / sizeof(wchar_t));
    return r == ERROR_SUCCESS;
  }

  SettingsStore& store_ = DefaultSettingsStore();
};

TEST_F(SettingsStoreTest, KeysAreCreatedWithTheirParents) {
  EXPECT_EQ(store_.OpenKey(kKey), kErrorFileNotFound);
  // Filled beforehand so that the empty string found afterwards proves that a failed read clears
  // the buffer.
  char buffer[16] = "untouched";
  EXPECT_EQ(store_.ReadString(kKey, "erd", buffer, sizeof buffer), kErrorFileNotFound);
  EXPECT_STREQ(buffer, "");
  ASSERT_EQ(store_.CreateKey(kKey), kErrorSuccess);
  EXPECT_EQ(store_.OpenKey(kKey), kErrorSuccess);
  EXPECT_EQ(store_.CreateKey(kKey), kErrorSuccess);  // already there
  // Now the key exists but the value does not, and the code is the same as for a missing key.
  EXPECT_EQ(store_.ReadString(kKey, "erd", buffer, sizeof buffer), kErrorFileNotFound);
}

TEST_F(SettingsStoreTest, TextIsStoredAsARealRegSzAndReadBack) {
  ASSERT_EQ(store_.CreateKey(kKey), kErrorSuccess);
  const char text[] = "we:s:187";
  ASSERT_EQ(store_.WriteValue(kKey, "erd", kRegSz, text, sizeof text), kErrorSuccess);
  DWORD type = 0;
  std::wstring raw;
  ASSERT_TRUE(RawValue(L"erd", &type, &raw));
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // The count makes the expected string keep its terminator; built from the pointer alone it would
  // have 8 characters and not match.
  EXPECT_EQ(raw, std::wstring(L"we:s:187", sizeof text));  // terminator included

  char buffer[256];
  EXPECT_EQ(store_.ReadString(kKey, "erd", buffer, sizeof buffer), kErrorSuccess);
  EXPECT_STREQ(buffer, text);
}

TEST_F(SettingsStoreTest, CapacityCountsTheTerminator) {
  ASSERT_EQ(store_.CreateKey(kKey), kErrorSuccess);
  const char text[] = "we:mc.2:94";
  ASSERT_EQ(store_.WriteValue(kKey, "erd", kRegSz, text, sizeof text), kErrorSuccess);
  // The text has 10 characters, so exact holds 11 bytes and shorter 10: room for the characters
  // but not for the terminator.
  char exact[sizeof text];
  EXPECT_EQ(store_.ReadString(kKey, "erd", exact, sizeof exact), kErrorSuccess);
  EXPECT_STREQ(exact, text);
  char shorter[sizeof text - 1];
  std::memset(shorter, 'x', sizeof shorter);
  EXPECT_EQ(store_.ReadString(kKey, "erd", shorter, sizeof shorter), kErrorMoreData);
  EXPECT_EQ(shorter[0], '\0');
}

TEST_F(SettingsStoreTest, AValueOfAnotherTypeIsNotText) {
  ASSERT_EQ(store_.CreateKey(kKey), kErrorSuccess);
  const uint32_t number = 187;
  ASSERT_EQ(store_.WriteValue(kKey, "erd", kRegDword, &number, sizeof number), kErrorSuccess);
  char buffer[64] = "untouched";
  EXPECT_EQ(store_.ReadString(kKey, "erd", buffer, sizeof buffer), kErrorUnsupportedType);
  EXPECT_STREQ(buffer, "");
}

TEST_F(SettingsStoreTest, DeletingTwiceSaysTheSecondTimeThatNothingIsThere) {
  ASSERT_EQ(store_.CreateKey(kKey), kErrorSuccess);
  const char text[] = "we:qc:73";
  ASSERT_EQ(store_.WriteValue(kKey, "erd", kRegSz, text, sizeof text), kErrorSuccess);
  EXPECT_EQ(store_.DeleteValue(kKey, "erd"), kErrorSuccess);
  EXPECT_EQ(store_.DeleteValue(kKey, "erd"), kErrorFileNotFound);
  char buffer[64];
  EXPECT_EQ(store_.ReadString(kKey, "erd", buffer, sizeof buffer), kErrorFileNotFound);
  // Here the key itself is missing, not just the value.
  EXPECT_EQ(store_.DeleteValue("Software\\Zelvo\\webcam-platform-test\\missing", "erd"),
            kErrorFileNotFound);
}

}  // namespace
}  // namespace zelvo::platform

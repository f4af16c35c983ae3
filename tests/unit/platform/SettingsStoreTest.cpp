/*
 * Checks a settings store that keeps registry keys as folders and registry values as files,
 * judging it by its result codes and by the bytes, modes and names it leaves on disk. A value file
 * is the four-byte type number, little-endian, then the data as given. Except for the default
 * store's test, each test gets its own store under a fresh test environment, and a key must be
 * created before a value can be written to it. Helpers write values through the store or plant raw
 * files behind its back, so reading and writing are also tested apart from each other.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/SettingsStore.h"
#include "support/TestEnvironment.h"

namespace zelvo::platform {
namespace {

// The Win32 number, pinned here so that a refusal reported under some other nonzero code fails the
// tests.
constexpr long kErrorInvalidParameter = 87;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegExpandSz = 2;
const std::string kTrailKey = "Software\\Zelvo\\webcam";

// Takes ints so that a byte such as 0xFF can be listed without a cast. Zeros are kept, since the
// string grows by push_back and not from a C string.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Makes byte strings readable in failure messages: {0x01, 0xFF} becomes "01 FF ". The loop
// variable is unsigned because a negative char would print as FFFFFFFF, and each piece is three
// characters plus a terminator, which fills digits exactly.
std::string Hex(const std::string& bytes) {
  std::string out;
  char digits[4];
  for (unsigned char c : bytes) {
    snprintf(digits, sizeof digits, "%02X ", c);
    out += digits;
  }
  return out;
}

// Uses lstat, so a symbolic link is reported as itself and not as its target. The failure value
// 0xFFFF has bits outside the 07777 mask, so a missing path can't match an expected mode.
unsigned ModeOf(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFFu;
}

// Sorted because readdir promises no order. A folder that can't be opened gives an empty list, the
// same as an empty folder, so a test that needs the folder to exist has to check that separately.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  // Making the store object must not create this folder: the refused-key tests expect to find no
  // "store" entry in the environment's root.
  std::string Root() const { return env_.Root() + "/store"; }
  // Where kTrailKey lands on disk, one folder for each part between backslashes. It is spelled out
  // by hand, so it has to change together with kTrailKey.
  std::string KeyFolder() const {
    return Root() + "/registry/HKEY_CURRENT_USER/Software/Zelvo/webcam";
  }
  // The whole string is stored, so the caller includes the terminator by giving a length:
  // std::string("x", 2) stores 'x' and a zero byte.
  long WriteText(const std::string& name, const std::string& textWithTerminator) {
    return store_->WriteValue(kTrailKey, name, kRegSz, textWithTerminator.data(),
                              textWithTerminator.size());
  }
  // Puts a value file in place as another tool would.
  void Plant(const std::string& name, const std::string& bytes) {
    // A failed ASSERT here leaves only this helper, not the test that called it.
    ASSERT_EQ(store_->CreateKey(kTrailKey), kErrorSuccess);
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the store reads it.
    std::ofstream(KeyFolder() + "/" + name, std::ios::binary) << bytes;
  }

  // Must stay declared before store_, whose initializer calls Root() and so needs env_ already
  // built. Members are destroyed in reverse, so the store also goes before its environment.
  test::TestEnvironment env_;
  std::unique_ptr<SettingsStore> store_ = MakeFileSettingsStore(Root());
};

TEST_F(SettingsStoreTest, ErrorTrailValueHasTheDocumentedBytes) {
  ASSERT_EQ(store_->CreateKey(kTrailKey), kErrorSuccess);
  // Length 9 is the eight characters and the literal's own terminator, which makes a file of 4 + 9
  // = 13 bytes.
  ASSERT_EQ(WriteText("erd", std::string("we:s:187", 9)), kErrorSuccess);
  const std::string expected = Bytes({
      0x01, 0x00, 0x00, 0x00,                          // REG_SZ, little-endian
      0x77, 0x65, 0x3A, 0x73, 0x3A, 0x31, 0x38, 0x37,  // "we:s:187"
      0x00,                                            // its terminator
  });
  EXPECT_EQ(Hex(test::ReadFileBytes(KeyFolder() + "/erd")), Hex(expected));
}

// One write and the exact file it must produce. The label becomes part of the test's name, so it
// must be unique and made of letters and digits.
struct StoredCase {
  const char* label;
  uint32_t type;
  std::string data;
  std::string fileBytes;
};

class StoredValues : public SettingsStoreTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredValues, AreTheTypeThenTheDataAsGiven) {
  const StoredCase& c = GetParam();
  ASSERT_EQ(store_->CreateKey(kTrailKey), kErrorSuccess);
  ASSERT_EQ(store_->WriteValue(kTrailKey, "v", c.type, c.data.data(), c.data.size()),
            kErrorSuccess);
  EXPECT_EQ(Hex(test::ReadFileBytes(KeyFolder() + "/v")), Hex(c.fileBytes));
}

// LargeTypeNumber uses a type whose four bytes all differ: 0x01020304 must appear as 04 03 02 01,
// which shows both the byte order and that no part of the type is cut off.
INSTANTIATE_TEST_SUITE_P(
    Types, StoredValues,
    ::testing::Values(
        // REG_DWORD 0x12345678: type 4, then the number little-endian.
        StoredCase{"Dword", kRegDword, Bytes({0x78, 0x56, 0x34, 0x12}),
                   Bytes({0x04, 0, 0, 0, 0x78, 0x56, 0x34, 0x12})},
        StoredCase{"DwordZero", kRegDword, Bytes({0, 0, 0, 0}), Bytes({0x04, 0, 0, 0, 0, 0, 0, 0})},
        // Text is kept exactly as given, here without a terminator.
        StoredCase{"TextUnterminated", kRegSz, "ab", Bytes({0x01, 0, 0, 0, 'a', 'b'})},
        StoredCase{"Empty", kRegSz, "", Bytes({0x01, 0, 0, 0})},
        StoredCase{"Binary", kRegBinary, Bytes({0x00, 0xFF, 0x10}),
                   Bytes({0x03, 0, 0, 0, 0x00, 0xFF, 0x10})},
        StoredCase{"LargeTypeNumber", 0x01020304u, "x", Bytes({0x04, 0x03, 0x02, 0x01, 'x'})}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(SettingsStoreTest, FilesAndFoldersArePrivateWhateverTheUmask) {
  // With no umask to hide them, any extra permission bits the store asks for would show. The mask
  // belongs to the whole process, so it is put back before the first ASSERT, which could leave the
  // test early.
  mode_t old = umask(0);
  long created = store_->CreateKey(kTrailKey);
  long written = WriteText("erd", std::string("we:s:187", 9));
  umask(old);
  ASSERT_EQ(created, kErrorSuccess);
  ASSERT_EQ(written, kErrorSuccess);
  EXPECT_EQ(ModeOf(KeyFolder() + "/erd"), 0600u);
  for (const char* folder :
       {"/registry", "/registry/HKEY_CURRENT_USER", "/registry/HKEY_CURRENT_USER/Software",
        "/registry/HKEY_CURRENT_USER/Software/Zelvo",
        "/registry/HKEY_CURRENT_USER/Software/Zelvo/webcam"}) {
    EXPECT_EQ(ModeOf(Root() + folder), 0700u) << folder;
  }
}

TEST_F(SettingsStoreTest, RewritingReplacesTheWholeValueAndLeavesNoTemporaryFiles) {
  ASSERT_EQ(store_->CreateKey(kTrailKey), kErrorSuccess);
  ASSERT_EQ(WriteText("erd", std::string("a much longer text", 19)), kErrorSuccess);
  // Two bytes replace nineteen, so a store that wrote over the old file without truncating it
  // would leave the tail of the longer text behind.
  ASSERT_EQ(WriteText("erd", std::string("x", 2)), kErrorSuccess);
  EXPECT_EQ(Hex(test::ReadFileBytes(KeyFolder() + "/erd")), Hex(Bytes({1, 0, 0, 0, 'x', 0})));
  EXPECT_EQ(Entries(KeyFolder()), std::vector<std::string>{"erd"});
}

// One planted file read into a buffer of the given capacity. The text is compared only for success
// or kErrorMoreData with a nonzero capacity; for other results the buffer's content is left open.
struct ReadCase {
  const char* label;
  std::string fileBytes;  // as planted
  size_t capacity;
  long result;
  std::string text;  // what the buffer holds afterwards
};

class StringReads : public SettingsStoreTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(StringReads, GiveTheTextOrTheWindowsError) {
  const ReadCase& c = GetParam();
  Plant("v", c.fileBytes);
  // Eight guard bytes follow the capacity the store is told about, and the '#' filling shows any
  // write into them.
  std::vector<char> buffer(c.capacity + 8, '#');
  EXPECT_EQ(store_->ReadString(kTrailKey, "v", buffer.data(), c.capacity), c.result);
  if (c.capacity > 0 && (c.result == kErrorSuccess || c.result == kErrorMoreData)) {
    EXPECT_EQ(std::string(buffer.data()), c.text);
  }
  // Nothing is written past the capacity.
  for (size_t i = c.capacity; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#') << i;
}

// Builds a REG_SZ file: TextFile("abc", true) is 4 + 3 + 1 = 8 bytes, and without the terminator
// 7.
std::string TextFile(const std::string& text, bool terminated) {
  return Bytes({1, 0, 0, 0}) + text + (terminated ? std::string(1, '\0') : std::string());
}

// The room needed is the text plus one terminator, so "abc" needs 4 and even empty text needs 1.
// When it doesn't fit, the buffer must hold an empty string, not a cut-off one. BinaryTooLongToo
// breaks two rules at once, 100 bytes for a capacity of 4, and shows that the wrong type is
// reported ahead of the size.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringReads,
    ::testing::Values(
        ReadCase{"Fits", TextFile("abc", true), 4, kErrorSuccess, "abc"},
        ReadCase{"RoomToSpare", TextFile("abc", true), 64, kErrorSuccess, "abc"},
        ReadCase{"OneShort", TextFile("abc", true), 3, kErrorMoreData, ""},
        // Stored without a terminator: read as if it had one, which needs a byte more.
        ReadCase{"UnterminatedFits", TextFile("abc", false), 4, kErrorSuccess, "abc"},
        ReadCase{"UnterminatedOneShort", TextFile("abc", false), 3, kErrorMoreData, ""},
        ReadCase{"EmptyData", TextFile("", false), 1, kErrorSuccess, ""},
        ReadCase{"EmptyText", TextFile("", true), 1, kErrorSuccess, ""},
        ReadCase{"NoRoomAtAll", TextFile("", true), 0, kErrorMoreData, ""},
        // The error trail's 256-byte buffer: 255 characters fit, 256 do not.
        ReadCase{"TrailLongest", TextFile(std::string(255, 'e'), true), 256, kErrorSuccess,
                 std::string(255, 'e')},
        ReadCase{"TrailTooLong", TextFile(std::string(256, 'e'), true), 256, kErrorMoreData, ""},
        ReadCase{"Dword", Bytes({4, 0, 0, 0, 1, 0, 0, 0}), 64, kErrorUnsupportedType, ""},
        ReadCase{"ExpandString", Bytes({2, 0, 0, 0, 'a', 0}), 64, kErrorUnsupportedType, ""},
        ReadCase{"BinaryTooLongToo", Bytes({3, 0, 0, 0}) + std::string(100, 'b'), 4,
                 kErrorUnsupportedType, ""}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(SettingsStoreTest, ReadsBackWhatItWrote) {
  ASSERT_EQ(store_->CreateKey(kTrailKey), kErrorSuccess);
  ASSERT_EQ(WriteText("erd", std::string("we:so.7.9:196", 14)), kErrorSuccess);
  char buffer[256];
  ASSERT_EQ(store_->ReadString(kTrailKey, "erd", buffer, sizeof buffer), kErrorSuccess);
  EXPECT_STREQ(buffer, "we:so.7.9:196");
  uint32_t dword = 7;
  ASSERT_EQ(store_->WriteValue(kTrailKey, "n", kRegDword, &dword, 4), kErrorSuccess);
  EXPECT_EQ(store_->ReadString(kTrailKey, "n", buffer, sizeof buffer), kErrorUnsupportedType);
  ASSERT_EQ(store_->WriteValue(kTrailKey, "x", kRegExpandSz, "a", 2), kErrorSuccess);
  EXPECT_EQ(store_->ReadString(kTrailKey, "x", buffer, sizeof buffer), kErrorUnsupportedType);
}

TEST_F(SettingsStoreTest, DamagedValueIsAnErrorNotText) {
  // Two bytes can't hold the four-byte type. The exact error is left open, but it must not pass
  // for success, a missing value or a value of another type.
  Plant("short", Bytes({1, 0}));
  char buffer[16] = "#";
  long result = store_->ReadString(kTrailKey, "short", buffer, sizeof buffer);
  EXPECT_NE(result, kErrorSuccess);
  EXPECT_NE(result, kErrorFileNotFound);
  EXPECT_NE(result, kErrorUnsupportedType);
}

TEST_F(SettingsStoreTest, MissingKeysAndValues) {
  char buffer[16];
  EXPECT_EQ(store_->OpenKey(kTrailKey), kErrorFileNotFound);
  EXPECT_EQ(store_->ReadString(kTrailKey, "erd", buffer, sizeof buffer), kErrorFileNotFound);
  EXPECT_EQ(store_->DeleteValue(kTrailKey, "erd"), kErrorFileNotFound);
  // A value goes into an existing key only, as through an open key handle.
  EXPECT_EQ(WriteText("erd", std::string("x", 2)), kErrorFileNotFound);
  // The refused write must not have created the key on the way.
  EXPECT_EQ(store_->OpenKey(kTrailKey), kErrorFileNotFound);

  ASSERT_EQ(store_->CreateKey(kTrailKey), kErrorSuccess);
  EXPECT_EQ(store_->CreateKey(kTrailKey), kErrorSuccess);  // already there
  EXPECT_EQ(store_->OpenKey(kTrailKey), kErrorSuccess);
  EXPECT_EQ(store_->OpenKey("Software\\Zelvo"), kErrorSuccess);  // parents made too
  EXPECT_EQ(store_->OpenKey("Software\\Other"), kErrorFileNotFound);
  EXPECT_EQ(store_->ReadString(kTrailKey, "erd", buffer, sizeof buffer), kErrorFileNotFound);
  EXPECT_EQ(store_->DeleteValue(kTrailKey, "erd"), kErrorFileNotFound);
  // A subkey is not a value of its parent.
  EXPECT_EQ(store_->ReadString("Software\\Zelvo", "webcam", buffer, sizeof buffer),
            kErrorFileNotFound);
  EXPECT_EQ(store_->DeleteValue("Software\\Zelvo", "webcam"), kErrorFileNotFound);
  EXPECT_EQ(store_->OpenKey(kTrailKey), kErrorSuccess);
}

// An empty path names the root key, so its values lie directly in the HKEY_CURRENT_USER folder.
TEST_F(SettingsStoreTest, EmptyKeyPathIsHkeyCurrentUserItself) {
  // Like the predefined key, it exists before anything is stored.
  EXPECT_EQ(store_->OpenKey(""), kErrorSuccess);
  EXPECT_EQ(store_->CreateKey(""), kErrorSuccess);
  ASSERT_EQ(store_->WriteValue("", "top", kRegSz, "t", 2), kErrorSuccess);
  EXPECT_EQ(test::ReadFileBytes(Root() + "/registry/HKEY_CURRENT_USER/top"),
            Bytes({1, 0, 0, 0, 't', 0}));
  char buffer[4];
  EXPECT_EQ(store_->ReadString("", "top", buffer, sizeof buffer), kErrorSuccess);
  EXPECT_STREQ(buffer, "t");
  EXPECT_EQ(store_->DeleteValue("", "top"), kErrorSuccess);
}

TEST_F(SettingsStoreTest, DeletedValueIsGone) {
  ASSERT_EQ(store_->CreateKey(kTrailKey), kErrorSuccess);
  ASSERT_EQ(WriteText("erd", std::string("we:s:1", 7)), kErrorSuccess);
  ASSERT_EQ(store_->DeleteValue(kTrailKey, "erd"), kErrorSuccess);
  char buffer[16];
  EXPECT_EQ(store_->ReadString(kTrailKey, "erd", buffer, sizeof buffer), kErrorFileNotFound);
  EXPECT_EQ(store_->DeleteValue(kTrailKey, "erd"), kErrorFileNotFound);
  // An absent folder would also list as empty, so the OpenKey check that follows is what shows
  // that the key itself survived.
  EXPECT_TRUE(Entries(KeyFolder()).empty());
  EXPECT_EQ(store_->OpenKey(kTrailKey), kErrorSuccess);  // the key stays
}

// Keys and values share one folder on disk, so a name can be only one of the two. Whichever came
// first must stay usable after the other is refused.
TEST_F(SettingsStoreTest, ValuesAndKeysOfOneNameDoNotReplaceEachOther) {
  ASSERT_EQ(store_->CreateKey("Software\\Zelvo\\sub"), kErrorSuccess);
  EXPECT_NE(store_->WriteValue("Software\\Zelvo", "sub", kRegSz, "a", 2), kErrorSuccess);
  EXPECT_EQ(store_->OpenKey("Software\\Zelvo\\sub"), kErrorSuccess);
  ASSERT_EQ(store_->WriteValue("Software\\Zelvo", "file", kRegSz, "a", 2), kErrorSuccess);
  EXPECT_NE(store_->CreateKey("Software\\Zelvo\\file"), kErrorSuccess);
  char buffer[4];
  EXPECT_EQ(store_->ReadString("Software\\Zelvo", "file", buffer, sizeof buffer), kErrorSuccess);
}

TEST_F(SettingsStoreTest, BadArgumentsAreRefused) {
  ASSERT_EQ(store_->CreateKey(kTrailKey), kErrorSuccess);
  // No "erd" exists yet, so this result also shows that the null buffer is refused before the
  // value is looked up.
  EXPECT_EQ(store_->ReadString(kTrailKey, "erd", nullptr, 16), kErrorInvalidParameter);
  EXPECT_EQ(store_->WriteValue(kTrailKey, "erd", kRegSz, nullptr, 4), kErrorInvalidParameter);
  // Null data is accepted when the size is zero and stores an empty value, just the four type
  // bytes.
  EXPECT_EQ(store_->WriteValue(kTrailKey, "erd", kRegSz, nullptr, 0), kErrorSuccess);
  EXPECT_EQ(Hex(test::ReadFileBytes(KeyFolder() + "/erd")), Hex(Bytes({1, 0, 0, 0})));
}

// Key paths and value names that must never reach outside the store.
class UnsafePaths : public SettingsStoreTest, public ::testing::WithParamInterface<std::string> {};

// None of these keys exists, so a plain lookup would answer kErrorFileNotFound. The
// invalid-parameter code shows that the path itself was refused.
TEST_P(UnsafePaths, KeyPathIsRefusedByEveryOperation) {
  const std::string& key = GetParam();
  char buffer[16];
  uint32_t dword = 1;
  EXPECT_EQ(store_->CreateKey(key), kErrorInvalidParameter);
  EXPECT_EQ(store_->OpenKey(key), kErrorInvalidParameter);
  EXPECT_EQ(store_->ReadString(key, "v", buffer, sizeof buffer), kErrorInvalidParameter);
  EXPECT_EQ(store_->WriteValue(key, "v", kRegDword, &dword, 4), kErrorInvalidParameter);
  EXPECT_EQ(store_->DeleteValue(key, "v"), kErrorInvalidParameter);
  // Nothing was made anywhere, inside the store or beside it.
  EXPECT_EQ(Entries(env_.Root()), (std::vector<std::string>{"config", "runtime"}));
}

// Two dots are refused even inside a name, as in "a..b", and so are empty parts from a leading,
// trailing or doubled backslash. The last case needs its explicit length of 9: as a C string it
// would end at "Soft", an ordinary key.
INSTANTIATE_TEST_SUITE_P(Keys, UnsafePaths,
                         ::testing::Values("..", "Software\\..", "..\\..\\escape", "a..b", ".",
                                           "Software\\.", "a/b", "/abs", "\\Software", "Software\\",
                                           "Software\\\\Zelvo", std::string("Soft\0ware", 9)));

class UnsafeNames : public SettingsStoreTest, public ::testing::WithParamInterface<std::string> {};

// The key is created first, so a refusal can only be about the name. The parent folder is listed
// as well because "../erd" would land there.
TEST_P(UnsafeNames, ValueNameIsRefusedByEveryOperation) {
  ASSERT_EQ(store_->CreateKey(kTrailKey), kErrorSuccess);
  const std::string& name = GetParam();
  char buffer[16];
  uint32_t dword = 1;
  EXPECT_EQ(store_->ReadString(kTrailKey, name, buffer, sizeof buffer), kErrorInvalidParameter);
  EXPECT_EQ(store_->WriteValue(kTrailKey, name, kRegDword, &dword, 4), kErrorInvalidParameter);
  EXPECT_EQ(store_->DeleteValue(kTrailKey, name), kErrorInvalidParameter);
  EXPECT_TRUE(Entries(KeyFolder()).empty());
  EXPECT_EQ(Entries(Root() + "/registry/HKEY_CURRENT_USER/Software/Zelvo"),
            std::vector<std::string>{"webcam"});
}

INSTANTIATE_TEST_SUITE_P(Names, UnsafeNames,
                         ::testing::Values("", ".", "..", "../erd", "a/b", "x..y",
                                           std::string("er\0d", 4)));

TEST(DefaultSettingsStoreTest, FollowsTheSettingsFolderOfTheMoment) {
  // Taken before either environment exists and used throughout, so the test passes only if the
  // store looks up the settings folder on each call and doesn't remember one.
  SettingsStore& store = DefaultSettingsStore();
  char buffer[64];
  test::TestEnvironment first;
  ASSERT_EQ(store.CreateKey(kTrailKey), kErrorSuccess);
  ASSERT_EQ(store.WriteValue(kTrailKey, "erd", kRegSz, "we:s:1", 7), kErrorSuccess);
  EXPECT_EQ(test::ReadFileBytes(first.TrailFile()), Bytes({1, 0, 0, 0}) + std::string("we:s:1", 7));
  {
    test::TestEnvironment second;  // points XDG_CONFIG_HOME elsewhere
    EXPECT_EQ(store.OpenKey(kTrailKey), kErrorFileNotFound);
    EXPECT_EQ(store.ReadString(kTrailKey, "erd", buffer, sizeof buffer), kErrorFileNotFound);
    ASSERT_EQ(store.CreateKey(kTrailKey), kErrorSuccess);
    ASSERT_EQ(store.WriteValue(kTrailKey, "erd", kRegSz, "we:s:2", 7), kErrorSuccess);
    EXPECT_EQ(test::ReadFileBytes(second.TrailFile()),
              Bytes({1, 0, 0, 0}) + std::string("we:s:2", 7));
  }
  // With the inner environment gone, the first folder applies again, and its value must be
  // untouched by the write of "we:s:2".
  ASSERT_EQ(store.ReadString(kTrailKey, "erd", buffer, sizeof buffer), kErrorSuccess);
  EXPECT_STREQ(buffer, "we:s:1");
  ASSERT_EQ(store.DeleteValue(kTrailKey, "erd"), kErrorSuccess);
  // A stored value has at least its four type bytes, so an empty result means that the file is
  // gone.
  EXPECT_EQ(test::ReadFileBytes(first.TrailFile()), "");
}

TEST_F(SettingsStoreTest, ReadersNeverSeeHalfAValueWhileOthersWrite) {
  ASSERT_EQ(store_->CreateKey(kTrailKey), kErrorSuccess);
  const std::string shortText = "we:s:1";
  const std::string longText = "we:" + std::string(200, 'L');
  // 203 characters and a terminator, which fits the readers' 256-byte buffer, so kErrorMoreData
  // would count as a bad read.
  ASSERT_EQ(WriteText("erd", shortText + '\0'), kErrorSuccess);
  std::atomic<bool> stop{false};
  // Threads only count failures in atomics; the main thread checks the totals after joining them
  // all.
  std::atomic<int> badWrites{0}, badReads{0}, reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        // Adding w shifts the alternation, so in the same round writer 0 writes the short text
        // while writer 1 writes the long one.
        const std::string& text = (i + w) % 2 ? longText : shortText;
        if (WriteText("erd", text + '\0') != kErrorSuccess) badWrites.fetch_add(1);
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      char buffer[256];
      while (!stop.load(std::memory_order_acquire)) {
        long result = store_->ReadString(kTrailKey, "erd", buffer, sizeof buffer);
        // The value exists before the threads start and is never deleted, so "not found" is a
        // failure here too. Text that is neither of the two whole strings means a partly written
        // value was seen.
        if (result != kErrorSuccess || (buffer != shortText && buffer != longText)) {
          badReads.fetch_add(1);
        }
        reads.fetch_add(1);
      }
    });
  }
  // The first three threads are the writers, which end by themselves. Readers loop until stop is
  // set, so joining them before that would wait forever.
  for (int w = 0; w < 3; ++w) threads[static_cast<size_t>(w)].join();
  stop.store(true, std::memory_order_release);
  for (size_t t = 3; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(badWrites.load(), 0);
  EXPECT_EQ(badReads.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(Entries(KeyFolder()), std::vector<std::string>{"erd"});
}

}  // namespace
}  // namespace zelvo::platform

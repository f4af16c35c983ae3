// The service names that DNS-SD discovery accepts and the PhoneId it reads
// from them, for the library's narrow names and the system's UTF-16 names.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "discovery/DnsSdBrowser.h"
#include "platform/SystemDnsService.h"

namespace zelvo::discovery {
namespace {

// Checks name recognition, phone id parsing and the UTF-8/UTF-16 conversions against fixed tables.
// Where a name is ASCII, its narrow form and its converted wide form must give the same answer, so
// the two overloads cannot drift apart. The non-ASCII cases pin down where counting bytes and
// counting UTF-16 units differ.
const std::string kDigits = "0123456789abcdef0123456789ABCDEF";

struct NameCase {
  const char* what;
  std::string name;
  bool accepted;
};

// Only the character at index 32 decides: 'z' names pass, while a backslash there pushes the dot
// to index 33 and the name fails.
TEST(DnsSdNames, AcceptsOnlyNamesWithADotAtPosition32) {
  const NameCase cases[] = {
      {"library full name", kDigits + "._zelvowebcam._tcp.local.", true},
      {"system full name", kDigits + "._zelvowebcam._tcp.local", true},
      {"just the dot", kDigits + ".", true},
      {"exactly 32 characters", kDigits, false},
      {"31 digits then the dot", kDigits.substr(0, 31) + "._zelvowebcam._tcp.local", false},
      {"33 digits then the dot", kDigits + "0._zelvowebcam._tcp.local", false},
      {"an escaped dot at 32", kDigits + "\\._zelvowebcam._tcp.local", false},
      {"not digits, dot at 32", std::string(32, 'z') + "._zelvowebcam._tcp.local", true},
      {"empty", "", false},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(IsPhoneServiceName(std::string_view(c.name)), c.accepted) << c.what;
    // Each name in the table is ASCII, so conversion keeps every position and one expected value
    // serves both forms.
    std::u16string wide = platform::sysdns::Utf16FromUtf8(c.name);
    EXPECT_EQ(IsPhoneServiceName(std::u16string_view(wide)), c.accepted) << c.what;
  }
}

TEST(DnsSdNames, CountsWideCharactersNotBytes) {
  // 31 digits and one two-byte character: 33 bytes but 32 characters, so the
  // dot is at position 32 only in the UTF-16 form.
  std::string name = kDigits.substr(0, 31) + "\xC3\xA9" + "._zelvowebcam._tcp.local";
  EXPECT_TRUE(IsPhoneServiceName(std::u16string_view(platform::sysdns::Utf16FromUtf8(name))));
  EXPECT_FALSE(IsPhoneServiceName(std::string_view(name)));
}

struct IdCase {
  const char* what;
  std::u16string digits;  // the first 32 characters
  std::array<uint8_t, 16> id;
};

// Each pair of characters gives one byte, high digit first. "3z" stops after the 3 and gives 0x03,
// while "z3" stops at once and gives 0x00.
TEST(DnsSdNames, PhoneIdFromTheFirst32Characters) {
  const IdCase cases[] = {
      {"either case",
       u"0123456789abcdef0123456789ABCDEF",
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd,
        0xef}},
      {"a pair stops at its first non-digit",
       u"3z"
       u"z3"
       u"zz"
       u"f-"
       u"-f"
       u"0g"
       u"10"
       u"ff"
       u"0000000000000000",
       {0x03, 0x00, 0x00, 0x0f, 0x00, 0x00, 0x10, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"no sign, space or prefix is read",
       u" 1+1-1"
       u"0x"
       u"x0"
       u"0000000000000000000000",
       {0x00, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // U+0161 and U+0141 have the low bytes of 'a' and 'A'.
      {"wide characters count by their low byte",
       u"\u0161\u0141"
       u"1\u0132"
       u"0000000000000000000000000000",
       {0xaa, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const IdCase& c : cases) {
    // The digits are joined from short literals, and a miscount would shift the suffix into the
    // id.
    ASSERT_EQ(c.digits.size(), 32u) << c.what;
    std::u16string name = c.digits + u"._zelvowebcam._tcp.local";
    EXPECT_EQ(PhoneIdFromServiceName(std::u16string_view(name)).bytes, c.id) << c.what;
    bool narrow = true;
    // A character from 0x80 up takes several UTF-8 bytes, which would move the later pairs, so
    // such rows are checked in wide form only.
    for (char16_t ch : c.digits) narrow = narrow && ch < 0x80;
    if (narrow) {
      std::string n = platform::sysdns::Utf8FromUtf16(name);
      EXPECT_EQ(PhoneIdFromServiceName(std::string_view(n)).bytes, c.id) << c.what;
    }
  }
}

// "ab" gives 0xab and the lone "c" gives 0x0c, not 0xc0; the other 14 bytes stay zero.
TEST(DnsSdNames, ShortNamesGiveZeroForTheMissingBytes) {
  std::array<uint8_t, 16> expected{};
  expected[0] = 0xab;
  expected[1] = 0x0c;
  EXPECT_EQ(PhoneIdFromServiceName(std::string_view("abc")).bytes, expected);
}

TEST(DnsSdNames, Utf8AndUtf16RoundTripAndReplaceBadBytes) {
  const std::string good = "Pixel \xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xB7";
  EXPECT_EQ(platform::sysdns::Utf8FromUtf16(platform::sysdns::Utf16FromUtf8(good)), good);
  // Six units for "Pixel ", one each for the two- and three-byte characters, and a surrogate pair:
  // 6 + 1 + 1 + 2 = 10.
  EXPECT_EQ(platform::sysdns::Utf16FromUtf8(good).size(), 10u);  // the camera takes two units
  // The literal is split because \xFF would otherwise take the 'b' as another hex digit.
  EXPECT_EQ(platform::sysdns::Utf16FromUtf8("a\xFF"
                                            "b\xC3"),
            u"a\uFFFDb\uFFFD");
  EXPECT_EQ(platform::sysdns::Utf16FromUtf8("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong
  // A lone high surrogate becomes U+FFFD (EF BF BD), and the 'y' after it is kept.
  EXPECT_EQ(platform::sysdns::Utf8FromUtf16(u"x\xD800y"), "x\xEF\xBF\xBDy");
}

}  // namespace
}  // namespace zelvo::discovery

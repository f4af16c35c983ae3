// The system's DNS service functions from dnsapi.dll, looked up at run
// time: Wine's dnsapi.dll has none of the browse and resolve functions, so
// the back-end must come out whole or not at all. And the text conversions
// the callers use, here done by the system's own converters.
#include <gtest/gtest.h>

#include <string>

#include "platform/SystemDnsService.h"

namespace zelvo::platform::sysdns {
namespace {

TEST(SystemDnsServiceTest, ALibraryWithoutTheServiceFunctionsGivesNoneOfThem) {
  Functions f = LoadSystemDnsService();
  EXPECT_EQ(f.browse, nullptr);
  EXPECT_EQ(f.browseCancel, nullptr);
  EXPECT_EQ(f.resolve, nullptr);
  EXPECT_EQ(f.resolveCancel, nullptr);
  EXPECT_EQ(f.freeInstance, nullptr);
  EXPECT_EQ(f.free, nullptr);
}

TEST(SystemDnsServiceTest, TextConvertsBetweenUtf8AndUtf16) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case both[] = {
      {"", u""},
      {"Zelvo Phone._zelvowebcam._tcp.local", u"Zelvo Phone._zelvowebcam._tcp.local"},
      {"Caf\xc3\xa9 \xe6\xbc\xa2", u"Caf\u00e9 \u6f22"},
      {"\xf0\x9d\x84\x9e", u"\U0001D11E"},  // outside the BMP: a surrogate pair
  };
  for (const Case& c : both) {
    EXPECT_EQ(Utf16FromUtf8(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Utf8FromUtf16(c.utf16), c.utf8) << c.utf8;
  }
  // What cannot be converted becomes U+FFFD.
  EXPECT_EQ(Utf16FromUtf8("a\xff"
                          "b"),
            u"a\uFFFDb");
  EXPECT_EQ(Utf8FromUtf16(std::u16string(u"a") + char16_t(0xD800) + u"b"),
            "a\xef\xbf\xbd"
            "b");
}

}  // namespace
}  // namespace zelvo::platform::sysdns

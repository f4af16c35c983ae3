#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/PhoneFilter.h"
#include "link/PhoneDirectory.h"

namespace zelvo::engine {
namespace {

TEST(PhoneKeys, ListsAreSplitAtNewlinesAndTidied) {
  struct Case {
    const char* text;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {nullptr, {}},
      {"", {}},
      {"\n\r\n  \n", {}},
      {"42", {"42"}},
      {"42\n-1\n", {"42", "-1"}},
      {" 42 \r\n\t43\r\n", {"42", "43"}},
      {"42\n42\n43\n42", {"42", "43"}},
      {"4 2", {"4 2"}},  // a blank inside is part of the key (and matches none)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "null" : c.text);
    EXPECT_EQ(ParsePhoneKeys(c.text), c.keys);
  }
}

link::PhoneId Id(uint8_t first, uint8_t last) {
  link::PhoneId id;
  id.bytes[0] = first;
  id.bytes[15] = last;
  return id;
}

class Filter : public ::testing::Test {
 protected:
  void SetUp() override { directory.Clear(); }
  void TearDown() override {
    filter.Set(nullptr);
    directory.Clear();
  }
  void Add(const link::PhoneId& id, bool streamed = false) {
    std::lock_guard<std::mutex> lock(directory.Lock());
    link::PhoneEntry e;
    e.kind = 2;
    e.id = id;
    e.streamed = streamed;
    e.wifiAddress4.sin_family = platform::kFamilyIPv4;
    directory.Entries().push_back(e);
  }
  bool Allows(const link::PhoneId& id) {
    std::lock_guard<std::mutex> lock(directory.Lock());
    return filter.Allows(*directory.Find(id));
  }
  link::PhoneDirectory& directory = link::PhoneDirectory::Instance();
  PhoneFilter& filter = PhoneFilter::Instance();
};

// Key 43 is shared by three phones; which one the key stands for.
TEST_F(Filter, AKeyStandsForTheOnePhoneTheUserChose) {
  const link::PhoneId mine = Id(43, 1), stranger = Id(43, 2), later = Id(43, 3), other = Id(42, 1);
  Add(mine, true);
  Add(stranger);
  Add(other);
  filter.Set(nullptr);
  EXPECT_TRUE(filter.Off());
  EXPECT_TRUE(Allows(stranger));
  // Of two known phones of the key, the one that has streamed.
  filter.Set("43");
  EXPECT_TRUE(Allows(mine));
  EXPECT_FALSE(Allows(stranger));
  EXPECT_FALSE(Allows(other));
  // A later link of another phone of the key changes nothing; the user's
  // own choice does.
  filter.Linked(stranger);
  EXPECT_FALSE(Allows(stranger));
  {
    std::lock_guard<std::mutex> lock(directory.Lock());
    filter.Chosen(stranger);
  }
  EXPECT_TRUE(Allows(stranger));
  EXPECT_FALSE(Allows(mine));
  // Set again: a key kept stands for the same phone.
  filter.Set("42\n43");
  EXPECT_TRUE(Allows(stranger));
  EXPECT_TRUE(Allows(other));
  // Two known phones, none streamed: the key waits for the first to link.
  filter.Set(nullptr);
  directory.Clear();
  Add(stranger);
  Add(later);
  filter.Set("43");
  EXPECT_TRUE(Allows(stranger));
  EXPECT_TRUE(Allows(later));
  filter.Linked(later);
  EXPECT_TRUE(Allows(later));
  EXPECT_FALSE(Allows(stranger));
  filter.Set("");
  EXPECT_TRUE(Allows(stranger));
}

}  // namespace
}  // namespace zelvo::engine

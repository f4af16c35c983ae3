// RunSelf, which every parent test relies on: a run passes only when each
// test its filter selects got to its end.
#include <gtest/gtest.h>

#include <cstdlib>

#include "unit/platform/ChildProcess.h"

namespace zelvo::test {
namespace {

// Each row of a table starts this binary again through RunSelf, with a filter over the
// RunSelfChild tests, and compares the exit code. The variable named here is passed to those runs;
// without it the RunSelfChild tests skip in SetUp, so their deliberate failures don't fail an
// ordinary run.
constexpr const char* kChildVariable = "ZELVO_TEST_RUN_SELF_CHILD";

class RunSelfChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv(kChildVariable) == nullptr) GTEST_SKIP() << "run by RunSelf.*";
  }
};

TEST_F(RunSelfChild, Passes) {
  MarkChildRan();
}
TEST_F(RunSelfChild, PassesToo) {
  MarkChildRan();
}
TEST_F(RunSelfChild, Skips) {
  GTEST_SKIP() << "skipped on purpose";
}
// Passes as far as GoogleTest can tell, yet never calls MarkChildRan, so RunSelf must give
// kChildDidNotRun and not 0.
TEST_F(RunSelfChild, EndsWithoutSayingSo) {}
TEST_F(RunSelfChild, Fails) {
  ADD_FAILURE() << "failed on purpose";
}
TEST_F(RunSelfChild, DISABLED_NeverRuns) {
  ADD_FAILURE() << "a disabled test ran";
}

struct Case {
  const char* filter;
  int code;
};

TEST(RunSelf, PassesOnlyWhenEverySelectedTestGotToItsEnd) {
  const Case cases[] = {
      {"RunSelfChild.Passes", 0},
      {"RunSelfChild.Passes*", 0},  // both passing tests
      {"RunSelfChild.Pass*:RunSelfChild.DISABLED_NeverRuns", 0},
      {"RunSelfChild.Skips", kChildDidNotRun},
      {"RunSelfChild.Passes:RunSelfChild.Skips", kChildDidNotRun},
      {"RunSelfChild.EndsWithoutSayingSo", kChildDidNotRun},
      {"RunSelfChild.NoSuchTest", kChildDidNotRun},
      {"RunSelfChild.Fails", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(RunSelf(c.filter, {std::string(kChildVariable) + "=1"}), c.code);
  }
}

TEST(RunSelf, SelectedTestsAreTheEnabledOnesTheFilterNames) {
  // The second pattern matches DISABLED_NeverRuns by name, yet that test is left out, so both
  // results come from Pass*, in order of declaration.
  EXPECT_EQ(SelectedTests("RunSelfChild.Pass*:RunSelfChild.*NeverRuns"),
            (std::vector<std::string>{"RunSelfChild.Passes", "RunSelfChild.PassesToo"}));
  EXPECT_TRUE(SelectedTests("NoSuchSuite.*").empty());
}

}  // namespace
}  // namespace zelvo::test

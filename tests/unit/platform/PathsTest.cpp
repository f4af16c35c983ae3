#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

#include "ChildProcess.h"
#include "platform/Paths.h"
#include "support/TestEnvironment.h"

namespace zelvo::platform {
namespace {

// The permission bits of a folder, or nothing when it is not a folder.
std::optional<unsigned> FolderMode(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return info.st_mode & 07777;
}

// Sets or clears a variable for one test and puts it back afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct DirectoryCase {
  const char* label;
  const char* variable;
  std::function<std::string()> directory;
};

class ProcessFolders : public ::testing::TestWithParam<DirectoryCase> {
 protected:
  test::TestEnvironment env_;
};

TEST_P(ProcessFolders, FollowTheVariableAndAreCreatedPrivate) {
  const DirectoryCase& c = GetParam();
  std::string base = env_.Root() + "/not/yet/there";
  ScopedVariable variable(c.variable, base.c_str());
  EXPECT_EQ(c.directory(), base + "/zelvo-webcam");
  // The folder and every parent it had to make are private to the user.
  for (std::string path :
       {base + "/zelvo-webcam", base, env_.Root() + "/not/yet", env_.Root() + "/not"}) {
    EXPECT_EQ(FolderMode(path), 0700u) << path;
  }
}

TEST_P(ProcessFolders, AreLookedUpAfreshOnEveryCall) {
  const DirectoryCase& c = GetParam();
  std::string first = env_.Root() + "/first";
  std::string second = env_.Root() + "/second/";  // a trailing slash is not doubled
  {
    ScopedVariable variable(c.variable, first.c_str());
    EXPECT_EQ(c.directory(), first + "/zelvo-webcam");
  }
  {
    ScopedVariable variable(c.variable, second.c_str());
    EXPECT_EQ(c.directory(), env_.Root() + "/second/zelvo-webcam");
  }
  // Removed behind its back: made again by the next call.
  ASSERT_EQ(rmdir((first + "/zelvo-webcam").c_str()), 0);
  ScopedVariable variable(c.variable, first.c_str());
  EXPECT_EQ(c.directory(), first + "/zelvo-webcam");
  EXPECT_EQ(FolderMode(first + "/zelvo-webcam"), 0700u);
}

TEST_P(ProcessFolders, AreExactlyPrivateWhateverTheUmask) {
  const DirectoryCase& c = GetParam();
  std::string base = env_.Root() + "/masked";
  ScopedVariable variable(c.variable, base.c_str());
  for (mode_t mask : {0000, 0277}) {
    mode_t old = umask(mask);
    std::string folder = c.directory();
    umask(old);
    EXPECT_EQ(FolderMode(folder), 0700u) << "umask " << mask;
    EXPECT_EQ(FolderMode(base), 0700u) << "umask " << mask;
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    ASSERT_EQ(rmdir(base.c_str()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Both, ProcessFolders,
    ::testing::Values(DirectoryCase{"Runtime", "XDG_RUNTIME_DIR", RuntimeDirectory},
                      DirectoryCase{"Settings", "XDG_CONFIG_HOME", SettingsDirectory}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(SettingsDirectoryTest, WithoutTheVariableUsesDotConfigInHome) {
  test::TestEnvironment env;
  std::string home = env.Root() + "/home";
  for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/config"}) {
    ScopedVariable config("XDG_CONFIG_HOME", unusable);
    ScopedVariable homeVariable("HOME", home.c_str());
    EXPECT_EQ(SettingsDirectory(), home + "/.config/zelvo-webcam")
        << (unusable ? unusable : "(unset)");
    EXPECT_EQ(FolderMode(home + "/.config/zelvo-webcam"), 0700u);
  }
}

// The fallbacks name fixed system paths (/tmp, the user's real home). They
// are looked at in a run of this binary in a mount namespace of its own
// (unshare --user --map-current-user --mount), which puts an empty tmpfs over
// the folder first, so the machine's own folders stay untouched.
constexpr const char* kPrivateMountsVariable = "ZELVO_TEST_PRIVATE_MOUNTS";

int RunWithPrivateMounts(const std::string& test) {
  if (test::RunProgram({"unshare", "--user", "--map-current-user", "--mount", "true"}) != 0) {
    return test::kChildCannotRun;
  }
  return test::RunSelf("PathsInPrivateMounts." + test, {std::string(kPrivateMountsVariable) + "=1"},
                       {"unshare", "--user", "--map-current-user", "--mount"});
}

class PathsInPrivateMounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv(kPrivateMountsVariable) == nullptr) GTEST_SKIP() << "run by the Paths tests";
  }
  // Covers `folder` with an empty tmpfs for the rest of this run.
  void Cover(const std::string& folder) {
    ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0755"), 0) << folder;
    covered_ = folder;
  }
  void TearDown() override {
    if (!covered_.empty()) umount(covered_.c_str());  // the run's marker may live below it
    if (!HasFailure() && !IsSkipped()) test::MarkChildRan();
  }

 private:
  std::string covered_;
};

TEST_F(PathsInPrivateMounts, RuntimeFallback) {
  Cover("/tmp");
  std::string expected = "/tmp/zelvo-webcam-" + std::to_string(getuid());
  for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative"}) {
    ScopedVariable runtime("XDG_RUNTIME_DIR", unusable);
    EXPECT_EQ(RuntimeDirectory(), expected);
    EXPECT_EQ(FolderMode(expected), 0700u);
  }
}

TEST_F(PathsInPrivateMounts, SettingsFallback) {
  passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  std::string home = entry->pw_dir;
  Cover(home);
  ScopedVariable config("XDG_CONFIG_HOME", nullptr);
  ScopedVariable homeVariable("HOME", nullptr);
  std::string expected = home + "/.config/zelvo-webcam";
  EXPECT_EQ(SettingsDirectory(), expected);
  EXPECT_EQ(FolderMode(expected), 0700u);
  EXPECT_EQ(FolderMode(home + "/.config"), 0700u);
}

TEST(RuntimeDirectoryTest, WithoutTheVariableUsesAPerUserFolderInTmp) {
  int code = RunWithPrivateMounts("RuntimeFallback");
  if (code == test::kChildCannotRun) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(code, 0);
}

TEST(SettingsDirectoryTest, WithoutHomeAsksThePasswordDatabase) {
  passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  struct stat info {};
  if (stat(entry->pw_dir, &info) != 0 || !S_ISDIR(info.st_mode)) {
    GTEST_SKIP() << "the user's home folder " << entry->pw_dir << " does not exist";
  }
  int code = RunWithPrivateMounts("SettingsFallback");
  if (code == test::kChildCannotRun) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(code, 0);
}

class MakeDirectoriesTest : public ::testing::Test {
 protected:
  test::TestEnvironment env_;
};

TEST_F(MakeDirectoriesTest, CreatesMissingParentsWithTheMode) {
  std::string path = env_.Root() + "/a/b/c";
  EXPECT_TRUE(MakeDirectories(path, 0750));
  EXPECT_EQ(FolderMode(env_.Root() + "/a"), 0750u);
  EXPECT_EQ(FolderMode(env_.Root() + "/a/b"), 0750u);
  EXPECT_EQ(FolderMode(path), 0750u);
  // Doubled and trailing slashes name the same folders.
  EXPECT_TRUE(MakeDirectories(env_.Root() + "//a//b/c/d/", 0700));
  EXPECT_EQ(FolderMode(path + "/d"), 0700u);
}

TEST_F(MakeDirectoriesTest, LeavesExistingFoldersAsTheyAre) {
  std::string path = env_.Root() + "/open";
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  EXPECT_TRUE(MakeDirectories(path, 0700));
  EXPECT_EQ(FolderMode(path), 0755u);
  EXPECT_TRUE(MakeDirectories("/", 0700));
}

TEST_F(MakeDirectoriesTest, FailsWhereAFileStandsInTheWay) {
  std::string file = env_.Root() + "/file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(MakeDirectories(file, 0700));
  EXPECT_FALSE(MakeDirectories(file + "/below", 0700));
  EXPECT_FALSE(MakeDirectories("", 0700));
}

}  // namespace
}  // namespace zelvo::platform

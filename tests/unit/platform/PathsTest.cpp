#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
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

INSTANTIATE_TEST_SUITE_P(Both, ProcessFolders,
                         ::testing::Values(DirectoryCase{"Runtime", "XDG_RUNTIME_DIR",
                                                         [] { return RuntimeDirectory(); }},
                                           DirectoryCase{"Settings", "XDG_CONFIG_HOME",
                                                         SettingsDirectory}),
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

// Makes `path` a private folder that belongs to someone else: given away
// where this user may (root), else /usr (root's) bound over it where root has
// no uid in this namespace. Nothing when neither works here.
void ForeignFolder(const std::string& path) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  if (chown(path.c_str(), geteuid() + 1, static_cast<gid_t>(-1)) == 0) return;
  struct stat usr {};
  if (stat("/usr", &usr) == 0 && usr.st_uid != geteuid() &&
      mount("/usr", path.c_str(), nullptr, MS_BIND, nullptr) == 0) {
    return;
  }
  std::cout << "no folder of another user can be made here; that case is left out\n";
  rmdir(path.c_str());
  ASSERT_EQ(mkdir(path.c_str(), 0777), 0);  // refused all the same, for its mode
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);
}

// What another local user may have left at the fallback's place before this
// user's first run, with the reason it is refused for.
struct PlantedCase {
  const char* label;
  std::function<void(const std::string& path)> plant;
  const char* reason;  // part of the refusal; null: the folder is used
};

TEST_F(PathsInPrivateMounts, RuntimeFallbackTakesOnlyAPrivateFolderOfItsOwn) {
  Cover("/tmp");
  std::string path = "/tmp/zelvo-webcam-" + std::to_string(getuid());
  auto folder = [](const std::string& at, mode_t mode) {
    ASSERT_EQ(mkdir(at.c_str(), mode), 0) << at;
    ASSERT_EQ(chmod(at.c_str(), mode), 0) << at;
  };
  const PlantedCase cases[] = {
      {"nothing", [](const std::string&) {}, nullptr},
      {"a private folder of this user", [&](const std::string& p) { folder(p, 0700); }, nullptr},
      {"a folder open to all", [&](const std::string& p) { folder(p, 0777); },
       "open to other users (mode 0777)"},
      {"a folder the group may read", [&](const std::string& p) { folder(p, 0740); },
       "open to other users (mode 0740)"},
      {"a folder others may enter", [&](const std::string& p) { folder(p, 0701); },
       "open to other users (mode 0701)"},
      {"a link to a private folder",
       [&](const std::string& p) {
         folder("/tmp/elsewhere", 0700);
         ASSERT_EQ(symlink("/tmp/elsewhere", p.c_str()), 0);
       },
       "is not a folder but a link"},
      {"a link to nowhere",
       [](const std::string& p) { ASSERT_EQ(symlink("/tmp/nowhere", p.c_str()), 0); },
       "is not a folder but a link"},
      {"a file", [](const std::string& p) { std::ofstream(p) << "x"; }, "is not a folder"},
      {"another user's folder", [&](const std::string& p) { ForeignFolder(p); },
       "belongs to another user"},
  };
  ScopedVariable runtime("XDG_RUNTIME_DIR", nullptr);
  for (const PlantedCase& c : cases) {
    SCOPED_TRACE(c.label);
    c.plant(path);
    if (HasFatalFailure()) return;
    std::optional<unsigned> before = FolderMode(path);
    std::string refusal;
    std::string got = RuntimeDirectory(&refusal);
    if (c.reason == nullptr) {
      EXPECT_EQ(got, path);
      EXPECT_EQ(refusal, "");
      EXPECT_EQ(FolderMode(path), 0700u);
    } else {
      EXPECT_EQ(got, "");
      struct stat planted {};
      bool foreign = lstat(path.c_str(), &planted) == 0 && planted.st_uid != geteuid();
      if (std::string(c.label) != "another user's folder" || foreign) {
        EXPECT_NE(refusal.find(c.reason), std::string::npos) << refusal;
      }
      // Left as it was found: nothing is made or changed through it.
      EXPECT_EQ(FolderMode(path), before);
      EXPECT_EQ(FolderMode("/tmp/nowhere"), std::nullopt);
      struct stat info {};
      if (lstat("/tmp/elsewhere", &info) == 0) {
        EXPECT_EQ(rmdir("/tmp/elsewhere"), 0) << "something was made in the linked folder";
      }
    }
    umount2(path.c_str(), MNT_DETACH);
    if (rmdir(path.c_str()) != 0) unlink(path.c_str());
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

TEST(RuntimeDirectoryTest, AFallbackFolderSomeoneElseCouldHavePlantedIsRefused) {
  int code = RunWithPrivateMounts("RuntimeFallbackTakesOnlyAPrivateFolderOfItsOwn");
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

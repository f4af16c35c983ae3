#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "ChildProcess.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/Paths.h"
#include "support/TestEnvironment.h"

namespace zelvo::platform {
namespace {

using test::ForkChild;
using test::Pipe;
using test::WaitChild;

constexpr int kLong = 20000;  // a time-out that is never meant to pass

// How many entries a folder holds (0 when it does not exist).
int EntriesIn(const std::string& folder) {
  int count = 0;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") ++count;
    }
    closedir(dir);
  }
  return count;
}

class NamedMutexTest : public ::testing::Test {
 protected:
  std::string SyncFolder() const { return env_.RuntimeDir() + "/zelvo-webcam/sync"; }

  // True when a fresh opening in another process cannot take the mutex now.
  bool HeldElsewhere(const std::string& name) {
    pid_t child = ForkChild([&] { return CreateNamedMutex(name)->Lock(50) ? 1 : 0; });
    return WaitChild(child) == 0;
  }

  test::TestEnvironment env_;
};

TEST_F(NamedMutexTest, LivesInTheSyncFolderNamedAfterTheTextAfterLocal) {
  auto mutex = CreateNamedMutex("Local\\877A906B2F5F43268C9E6D05A19783C9");
  ASSERT_TRUE(mutex->Lock(0));
  struct stat info {};
  ASSERT_EQ(stat((SyncFolder() + "/877A906B2F5F43268C9E6D05A19783C9").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  struct stat folder {};
  ASSERT_EQ(stat(SyncFolder().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  // With or without the prefix, it is the same object.
  EXPECT_TRUE(HeldElsewhere("877A906B2F5F43268C9E6D05A19783C9"));
  mutex->Unlock();
  EXPECT_FALSE(HeldElsewhere("877A906B2F5F43268C9E6D05A19783C9"));
}

TEST_F(NamedMutexTest, ChildAndParentShareIt) {
  auto mutex = CreateNamedMutex("Local\\shared");
  Pipe locked, release;
  pid_t child = ForkChild([&] {
    auto own = CreateNamedMutex("Local\\shared");
    if (!own->Lock(kLong)) return 1;
    locked.Send();
    if (!release.Receive()) return 2;
    own->Unlock();
    return 0;
  });
  ASSERT_TRUE(locked.Receive());
  // Held by the child: every wait of the parent ends without it.
  EXPECT_FALSE(mutex->Lock(0));
  EXPECT_FALSE(mutex->Lock(200));
  release.Send();
  EXPECT_TRUE(mutex->Lock(kLong));
  EXPECT_EQ(WaitChild(child), 0);
  mutex->Unlock();
}

TEST_F(NamedMutexTest, ProcessesCreatingItAtOnceShareOneMutex) {
  // Every child opens the name for the first time at the same moment, then
  // increments a counter in shared memory under the mutex with a gap between
  // read and write. Two separately initialised mutexes would lose counts.
  constexpr int kChildren = 12;
  constexpr int kRounds = 300;
  auto* counter = static_cast<volatile long*>(
      mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(counter, MAP_FAILED);
  *counter = 0;
  Pipe start;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    children.push_back(ForkChild([&] {
      start.CloseWrite();
      start.Receive();  // end of file: everyone starts together
      auto mutex = CreateNamedMutex("Local\\race");
      for (int i = 0; i < kRounds; ++i) {
        if (!mutex->Lock(kLong)) return 1;
        long value = *counter;
        sched_yield();
        *counter = value + 1;
        mutex->Unlock();
      }
      return 0;
    }));
  }
  start.CloseWrite();
  for (pid_t child : children) EXPECT_EQ(WaitChild(child, 120000), 0);
  EXPECT_EQ(*counter, static_cast<long>(kChildren) * kRounds);
  munmap(const_cast<long*>(counter), sizeof(long));
}

struct DeathCase {
  const char* label;
  bool killed;  // SIGKILL while waiting, or a plain exit
};

class AbandonedMutex : public NamedMutexTest, public ::testing::WithParamInterface<DeathCase> {};

TEST_P(AbandonedMutex, IsTakenOverAndStaysUsable) {
  auto mutex = CreateNamedMutex("Local\\abandoned");
  Pipe locked;
  const bool killed = GetParam().killed;
  pid_t child = ForkChild([&] {
    if (!CreateNamedMutex("Local\\abandoned")->Lock(kLong)) return 1;
    locked.Send();
    if (killed) pause();
    return 0;  // leaves without unlocking
  });
  ASSERT_TRUE(locked.Receive());
  if (killed) kill(child, SIGKILL);
  WaitChild(child);
  EXPECT_TRUE(mutex->Lock(kLong));
  mutex->Unlock();
  // Made consistent on takeover: other processes can use it as before.
  EXPECT_FALSE(HeldElsewhere("Local\\abandoned"));
  ASSERT_TRUE(mutex->Lock(kLong));
  EXPECT_TRUE(HeldElsewhere("Local\\abandoned"));
  mutex->Unlock();
}

INSTANTIATE_TEST_SUITE_P(Deaths, AbandonedMutex,
                         ::testing::Values(DeathCase{"Exit", false}, DeathCase{"Kill", true}),
                         [](const auto& p) { return std::string(p.param.label); });

TEST_F(NamedMutexTest, ThreadThatEndsHoldingItAbandonsIt) {
  auto mutex = CreateNamedMutex("Local\\thread");
  std::thread([&] { ASSERT_TRUE(mutex->Lock(0)); }).join();
  EXPECT_TRUE(mutex->Lock(kLong));
  mutex->Unlock();
  EXPECT_FALSE(HeldElsewhere("Local\\thread"));
}

TEST_F(NamedMutexTest, IsRecursiveForItsHolderLikeAWindowsMutex) {
  auto mutex = CreateNamedMutex("Local\\recursive");
  ASSERT_TRUE(mutex->Lock(0));
  ASSERT_TRUE(mutex->Lock(0));
  mutex->Unlock();
  EXPECT_TRUE(HeldElsewhere("Local\\recursive"));
  mutex->Unlock();
  EXPECT_FALSE(HeldElsewhere("Local\\recursive"));
}

TEST_F(NamedMutexTest, OnlyItsHolderReleasesIt) {
  auto mutex = CreateNamedMutex("Local\\owned");
  auto other = CreateNamedMutex("Local\\owned");  // a second opening in this process
  ASSERT_TRUE(mutex->Lock(0));
  std::thread([&] {
    EXPECT_FALSE(other->Lock(100));
    other->Unlock();  // not the holder: no effect
    mutex->Unlock();
  }).join();
  EXPECT_TRUE(HeldElsewhere("Local\\owned"));
  other->Unlock();  // same thread, other opening of the same object
  EXPECT_FALSE(HeldElsewhere("Local\\owned"));
}

TEST_F(NamedMutexTest, AForkedChildHoldsNothingItsParentHeld) {
  auto mutex = CreateNamedMutex("Local\\forked");
  ASSERT_TRUE(mutex->Lock(0));
  ASSERT_TRUE(mutex->Lock(0));  // held twice by this thread
  // The child's only thread is a copy of this one, with the same opening:
  // it neither locks the mutex again nor releases it.
  pid_t child = ForkChild([&] {
    if (mutex->Lock(50)) return 1;
    mutex->Unlock();
    mutex->Unlock();
    return CreateNamedMutex("Local\\forked")->Lock(50) ? 2 : 0;
  });
  EXPECT_EQ(WaitChild(child), 0);
  mutex->Unlock();
  EXPECT_TRUE(HeldElsewhere("Local\\forked"));
  mutex->Unlock();
  EXPECT_FALSE(HeldElsewhere("Local\\forked"));
}

TEST_F(NamedMutexTest, ReplacesADamagedFile) {
  ASSERT_TRUE(MakeDirectories(SyncFolder(), 0700));
  std::ofstream(SyncFolder() + "/damaged", std::ios::binary) << std::string(7, '\xAB');
  std::ofstream(SyncFolder() + "/empty", std::ios::binary);
  for (const char* name : {"Local\\damaged", "Local\\empty"}) {
    auto mutex = CreateNamedMutex(name);
    ASSERT_TRUE(mutex->Lock(0)) << name;
    EXPECT_TRUE(HeldElsewhere(name)) << name;
    mutex->Unlock();
    EXPECT_FALSE(HeldElsewhere(name)) << name;
  }
}

TEST_F(NamedMutexTest, NameHeldByAnEventIsNotAMutex) {
  auto event = CreateNamedEvent("Local\\taken");
  auto mutex = CreateNamedMutex("Local\\taken");
  EXPECT_FALSE(mutex->Lock(0));
  mutex->Unlock();
  event->Set();
  EXPECT_TRUE(event->Wait(0));
}

class UnusableMutexNames : public NamedMutexTest,
                           public ::testing::WithParamInterface<std::string> {};

TEST_P(UnusableMutexNames, GiveAMutexThatRefusesEveryLock) {
  auto mutex = CreateNamedMutex(GetParam());
  ASSERT_NE(mutex, nullptr);
  EXPECT_FALSE(mutex->Lock(0));
  EXPECT_FALSE(mutex->Lock(50));
  mutex->Unlock();
  EXPECT_EQ(EntriesIn(SyncFolder()), 0) << "nothing was made for it";
}

INSTANTIATE_TEST_SUITE_P(Names, UnusableMutexNames,
                         ::testing::Values("", "Local\\", "Local\\a/b", "Local\\..", "Local\\.",
                                           "Local\\a b", "Global\\x", "Local\\a\\b",
                                           "Local\\\xC3\xBC", std::string("Local\\a\0b", 9),
                                           "../escape"));

}  // namespace
}  // namespace zelvo::platform

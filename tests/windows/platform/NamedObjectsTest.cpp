// Named kernel mutexes and events shared with another process (the peer
// program, using the same platform calls), as the engine shares them with
// the camera driver's side.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>

#include "ChildPrograms.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/ProcessRunner.h"

namespace zelvo::platform {
namespace {

// Names of this run alone, in the session namespace as the engine's are.
std::string Name(const char* what) {
  return "Local\\ZelvoPlatformTest-" + std::string(what) + "-" +
         std::to_string(GetCurrentProcessId());
}

// The peer, run on a thread of its own while the test goes on.
class Peer {
 public:
  explicit Peer(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), test::ProgramBesideThisOne("win_named_object_peer.exe"));
    thread_ = std::thread(
        [this, arguments] { result_ = ProcessRunner::Run(arguments, 60000, [] { return true; }); });
  }
  ~Peer() { Finish(); }
  // Waits for the peer to end; true when it ended by itself with success.
  bool Finish() {
    if (thread_.joinable()) thread_.join();
    return result_.outcome == ProcessRunner::Outcome::kFinished;
  }

 private:
  std::thread thread_;
  ProcessRunner::Result result_;
};

TEST(NamedObjectsTest, AMutexHeldByAnotherProcessIsRefusedUntilReleased) {
  auto mutex = CreateNamedMutex(Name("held"));
  auto ready = CreateNamedEvent(Name("held-ready"));
  auto release = CreateNamedEvent(Name("held-release"));
  Peer peer({"hold", Name("held"), Name("held-ready"), Name("held-release")});
  ASSERT_TRUE(ready->Wait(30000));
  EXPECT_FALSE(mutex->Lock(100));
  release->Set();
  EXPECT_TRUE(mutex->Lock(30000));
  mutex->Unlock();
  EXPECT_TRUE(peer.Finish());
}

TEST(NamedObjectsTest, AMutexLeftHeldByAProcessThatEndedIsTakenOver) {
  auto mutex = CreateNamedMutex(Name("abandoned"));
  auto ready = CreateNamedEvent(Name("abandoned-ready"));
  {
    Peer peer({"abandon", Name("abandoned"), Name("abandoned-ready")});
    ASSERT_TRUE(peer.Finish());
  }
  ASSERT_TRUE(ready->Wait(0));
  EXPECT_TRUE(mutex->Lock(5000));
  mutex->Unlock();
}

TEST(NamedObjectsTest, AnEventSetByAnotherProcessStaysSetUntilReset) {
  auto event = CreateNamedEvent(Name("event"));
  EXPECT_FALSE(event->Wait(0));
  Peer peer({"set", Name("event")});
  EXPECT_TRUE(event->Wait(30000));
  EXPECT_TRUE(peer.Finish());
  EXPECT_TRUE(event->Wait(0));  // manual reset: still set
  event->Reset();
  EXPECT_FALSE(event->Wait(50));
}

TEST(NamedObjectsTest, ObjectsThatCannotBeMadeRefuseEverything) {
  // A name that is a mutex cannot be opened as an event (ERROR_INVALID_HANDLE).
  auto mutex = CreateNamedMutex(Name("clash"));
  auto event = CreateNamedEvent(Name("clash"));
  event->Set();
  EXPECT_FALSE(event->Wait(0));
  auto bad = CreateNamedMutex("NoSuchNamespace\\" + Name("x").substr(6));
  EXPECT_FALSE(bad->Lock(0));
  bad->Unlock();  // harmless
}

}  // namespace
}  // namespace zelvo::platform

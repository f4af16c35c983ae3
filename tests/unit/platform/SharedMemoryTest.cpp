// Shared memory handed from one side of a Unix socket to the other: the
// block arrives sealed and the same bytes show on both sides, only one
// descriptor is taken from a message, and a block that could shrink or is
// too small is not mapped.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/SharedMemory.h"
#include "platform/StreamIo.h"

namespace zelvo::platform {
namespace {

int OpenDescriptors() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) ++n;
  if (dir != nullptr) closedir(dir);
  return n;
}

struct Pair {
  UniqueFd a, b;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a.reset(Fd(fds[0]));
      b.reset(Fd(fds[1]));
    }
  }
};

TEST(SharedMemory, ABlockPassedAlongWithBytesShowsTheSameBytesOnTheOtherSide) {
  constexpr size_t kBytes = 3 * 4096 + 100;  // not a whole number of pages
  auto made = CreateSharedMemory(kBytes);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->Size(), kBytes);
  // Sealed for good: it can neither shrink nor grow, nor lose its seals.
  EXPECT_EQ(fcntl(made->Descriptor(), F_GET_SEALS) & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
            F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  EXPECT_NE(ftruncate(made->Descriptor(), 4096), 0);
  std::memset(made->Data(), 0x3C, kBytes);

  Pair pair;
  ASSERT_TRUE(pair.a && pair.b);
  const char text[] = "header and input";
  ASSERT_TRUE(SendAllPassing(pair.a.get().value, made->Descriptor(), text, 6, text + 6,
                             sizeof text - 6, kNoDeadline));
  char got[sizeof text] = {};
  UniqueFd passed;
  // Read in two pieces: the descriptor comes with the first.
  ASSERT_TRUE(ReceiveAllTaking(pair.b.get().value, got, 4, &passed, kNoDeadline));
  ASSERT_TRUE(passed);
  UniqueFd none;
  ASSERT_TRUE(ReceiveAllTaking(pair.b.get().value, got + 4, sizeof got - 4, &none, kNoDeadline));
  EXPECT_FALSE(none);
  EXPECT_STREQ(got, text);

  std::string error;
  auto mapped = MapSharedMemory(std::move(passed), kBytes, &error);
  ASSERT_NE(mapped, nullptr) << error;
  EXPECT_EQ(mapped->Data()[kBytes - 1], 0x3C);
  made->Data()[kBytes - 1] = 0x5A;  // written by the maker, read by the other side
  EXPECT_EQ(mapped->Data()[kBytes - 1], 0x5A);
}

TEST(SharedMemory, OnlyOneDescriptorIsTakenFromAMessage) {
  Pair pair;
  ASSERT_TRUE(pair.a && pair.b);
  int extra[3] = {open("/dev/null", O_RDONLY | O_CLOEXEC), open("/dev/null", O_RDONLY | O_CLOEXEC),
                  open("/dev/null", O_RDONLY | O_CLOEXEC)};
  // Three descriptors with one byte, as a peer that breaks the rule sends them.
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof extra)] = {};
  char byte = 'x';
  iovec piece{&byte, 1};
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof extra);
  std::memcpy(CMSG_DATA(header), extra, sizeof extra);
  ASSERT_EQ(sendmsg(pair.a.get().value, &message, 0), 1);
  for (int fd : extra) close(fd);

  int before = OpenDescriptors();
  char got = 0;
  UniqueFd passed;
  ASSERT_TRUE(ReceiveAllTaking(pair.b.get().value, &got, 1, &passed, kNoDeadline));
  EXPECT_TRUE(passed);
  EXPECT_EQ(OpenDescriptors(), before + 1) << "the other two were not closed";
}

TEST(SharedMemory, ABlockThatCouldShrinkOrIsTooSmallIsNotMapped) {
  struct Case {
    const char* name;
    size_t size;
    int seals;
    size_t asked;
    const char* error;
  } cases[] = {
      {"not sealed", 8192, 0, 8192, "the memory is not sealed against shrinking"},
      {"sealed against growing only", 8192, F_SEAL_GROW, 8192,
       "the memory is not sealed against shrinking"},
      {"smaller than asked", 8192, F_SEAL_SHRINK, 8193, "the memory is smaller than its slots"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.size)), 0);
    if (c.seals != 0) {
      ASSERT_EQ(fcntl(fd, F_ADD_SEALS, c.seals), 0);
    }
    std::string error;
    EXPECT_EQ(MapSharedMemory(UniqueFd(Fd(fd)), c.asked, &error), nullptr);
    EXPECT_EQ(error, c.error);
  }
  // Not memory at all.
  std::string error;
  EXPECT_EQ(MapSharedMemory(UniqueFd(Fd(open("/dev/null", O_RDONLY | O_CLOEXEC))), 4096, &error),
            nullptr);
  EXPECT_EQ(error, "the memory is not sealed against shrinking");
  EXPECT_EQ(MapSharedMemory(nullptr, 4096, &error), nullptr);
}

}  // namespace
}  // namespace zelvo::platform

// The DNS-SD client library loaded by name: with none (Wine has no
// dnssd.dll) every call fails without effect; with a library of the real
// one's exports and stdcall convention (FakeDnsSd.cpp), each reply reaches
// the caller's plain callback with its arguments and context, inside
// ProcessResult on the calling thread.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "ChildPrograms.h"
#include "platform/DnsSdLibrary.h"

namespace zelvo::platform::dnssd {
namespace {

// What a callback was given, copied out so a test can check it after ProcessResult has returned;
// one struct serves all three callbacks, each filling only the fields its reply has. error starts
// at 1, so a callback that never ran cannot pass for kNoError.
struct Seen {
  int replies = 0;
  ServiceRef ref = nullptr;
  uint32_t interfaceIndex = 0;
  Error error = 1;
  std::string a, b, c;
  uint16_t port = 0;
  uint16_t txtLength = 0;
  SocketAddressStorage address{};
  uint32_t ttl = 0;
};

void OnBrowse(ServiceRef ref, Flags flags, uint32_t interfaceIndex, Error error, const char* name,
              const char* regtype, const char* domain, void* context) {
  auto* s = static_cast<Seen*>(context);
  ++s->replies;
  s->ref = ref;
  s->interfaceIndex = interfaceIndex;
  s->error = error;
  s->a = name;
  s->b = regtype;
  s->c = domain;
  // A browse reply has no TTL, so this field carries its flags; the test compares it with
  // kFlagsAdd.
  s->ttl = flags;
}

void OnResolve(ServiceRef ref, Flags, uint32_t interfaceIndex, Error error, const char* fullName,
               const char* host, uint16_t port, uint16_t txtLength, const unsigned char*,
               void* context) {
  auto* s = static_cast<Seen*>(context);
  ++s->replies;
  s->ref = ref;
  s->interfaceIndex = interfaceIndex;
  s->error = error;
  s->a = fullName;
  s->b = host;
  // Kept as it arrives, in network byte order: 4699 is 0x125B, which a little-endian machine reads
  // here as 0x5B12.
  s->port = port;
  s->txtLength = txtLength;
}

void OnAddress(ServiceRef ref, Flags, uint32_t interfaceIndex, Error error, const char* host,
               const SocketAddress* address, uint32_t ttl, void* context) {
  auto* s = static_cast<Seen*>(context);
  ++s->replies;
  s->ref = ref;
  s->interfaceIndex = interfaceIndex;
  s->error = error;
  s->a = host;
  // Copies the size of an IPv6 address whatever the family, so the reply must point to at least
  // that many bytes. The one look-up here that gets a reply asks for IPv6.
  std::memcpy(&s->address, address, sizeof(SocketAddress6));
  s->ttl = ttl;
}

class DnsSdLibraryTest : public ::testing::Test {
 protected:
  void TearDown() override { ReplaceLibraryForTests(nullptr); }
  static long Live() {
    HMODULE fake = GetModuleHandleA("win_fake_dnssd.dll");
    auto live = reinterpret_cast<long (*)()>(
        reinterpret_cast<void*>(GetProcAddress(fake, "FakeDnsSdLive")));
    return live != nullptr ? live() : -1;
  }
};

TEST_F(DnsSdLibraryTest, WithoutTheLibraryEveryCallFailsWithoutEffect) {
  OpenLibrary();  // Wine has no dnssd.dll
  ReplaceLibraryForTests(nullptr);
  EXPECT_FALSE(LibraryLoaded());
  ServiceRef ref = nullptr;
  Seen seen;
  EXPECT_EQ(Browse(&ref, 0, 0, "_zelvowebcam._tcp", nullptr, OnBrowse, &seen), kServiceNotRunning);
  // A failed call must leave the caller's handle as it was.
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(GetAddrInfo(&ref, 0, 0, 0, "phone.local.", OnAddress, &seen), kServiceNotRunning);
  EXPECT_EQ(RefSockFD(nullptr), -1);
  EXPECT_EQ(ProcessResult(nullptr), kServiceNotRunning);
  RefDeallocate(nullptr);
  // -1 is the answer for a bad socket, apart from 0 (nothing to read) and 1 (readable).
  EXPECT_EQ(WaitReadable(-1, 0), -1);
}

TEST_F(DnsSdLibraryTest, RepliesOfTheStdcallLibraryReachPlainCallbacks) {
  // The path string is a temporary that dies with this statement, so the pointer is good for the
  // call alone.
  ReplaceLibraryForTests(test::ProgramBesideThisOne("win_fake_dnssd.dll").c_str());
  ASSERT_TRUE(LibraryLoaded());

  Seen browse;
  ServiceRef ref = nullptr;
  ASSERT_EQ(Browse(&ref, 0, 0, "_zelvowebcam._tcp", nullptr, OnBrowse, &browse), kNoError);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(Live(), 1);
  ASSERT_EQ(WaitReadable(RefSockFD(ref), 5000), 1);
  EXPECT_EQ(browse.replies, 0);  // replies run inside ProcessResult only
  EXPECT_EQ(ProcessResult(ref), kNoError);
  EXPECT_EQ(browse.replies, 1);
  EXPECT_EQ(browse.ref, ref);  // the caller's handle, not the library's
  EXPECT_EQ(browse.ttl, kFlagsAdd);
  EXPECT_EQ(browse.interfaceIndex, 3u);
  EXPECT_EQ(browse.error, kNoError);
  EXPECT_EQ(browse.a, "Phone One");
  EXPECT_EQ(browse.b, "_zelvowebcam._tcp");
  EXPECT_EQ(browse.c, "local.");
  // A timeout of 0 only polls: the single reply was consumed by ProcessResult.
  EXPECT_EQ(WaitReadable(RefSockFD(ref), 0), 0);  // taken
  RefDeallocate(ref);
  EXPECT_EQ(Live(), 0);

  Seen resolve;
  // ref still holds the deallocated browse handle until this call overwrites it, hence ASSERT:
  // going on after a failure would use the old handle.
  ASSERT_EQ(Resolve(&ref, 0, 3, "Phone One", "_zelvowebcam._tcp", "local.", OnResolve, &resolve),
            kNoError);
  EXPECT_EQ(ProcessResult(ref), kNoError);
  EXPECT_EQ(resolve.replies, 1);
  EXPECT_EQ(resolve.ref, ref);
  EXPECT_EQ(resolve.b, "phone.local.");
  EXPECT_EQ(resolve.port, ToNetworkOrder(4699));
  EXPECT_EQ(resolve.txtLength, 4);
  RefDeallocate(ref);

  Seen address;
  ASSERT_EQ(GetAddrInfo(&ref, 0, 3, kProtocolIPv6, "phone.local.", OnAddress, &address), kNoError);
  EXPECT_EQ(ProcessResult(ref), kNoError);
  EXPECT_EQ(address.replies, 1);
  EXPECT_EQ(address.a, "phone.local.");
  EXPECT_EQ(address.ttl, 120u);
  const auto& a6 = reinterpret_cast<const SocketAddress6&>(address.address);
  EXPECT_EQ(a6.sin6_family, kFamilyIPv6);
  EXPECT_EQ(a6.sin6_scope_id, 3u);
  // The first and last of the 16 address bytes, so a shortened or shifted copy shows.
  EXPECT_EQ(AddressBytes(a6.sin6_addr)[0], 0xFE);
  EXPECT_EQ(AddressBytes(a6.sin6_addr)[15], 0x02);
  RefDeallocate(ref);
  EXPECT_EQ(Live(), 0);
}

// The library is loaded from the system folder only: a dnssd.dll planted
// in the current folder (the stand-in, which the default search order does
// find there) is never loaded.
TEST(DnsSdLibraryPlanting, ALibraryInTheCurrentFolderIsNotLoaded) {
  char temp[MAX_PATH], previous[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  GetCurrentDirectoryA(MAX_PATH, previous);
  // GetTempPathA's result ends in a backslash, so the name is appended directly; the process id
  // keeps simultaneous runs apart.
  std::string folder = std::string(temp) + "zelvo-planted-" + std::to_string(GetCurrentProcessId());
  std::string planted = folder + "\\dnssd.dll";
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
  ASSERT_TRUE(
      CopyFileA(test::ProgramBesideThisOne("win_fake_dnssd.dll").c_str(), planted.c_str(), FALSE));
  ASSERT_TRUE(SetCurrentDirectoryA(folder.c_str()));

  OpenLibrary();
  EXPECT_FALSE(LibraryLoaded());
  // Finds a module of this name from whatever folder, so it must come before the LoadLibraryA
  // below, which loads the planted one on purpose. A failed EXPECT lets the test go on to its
  // clean-up.
  EXPECT_EQ(GetModuleHandleA("dnssd.dll"), nullptr) << "the planted library was loaded";
  // The plant is where the default search order looks.
  HMODULE found = LoadLibraryA("dnssd.dll");
  // Without this control the checks above would also pass if the copy were unusable or in the
  // wrong place.
  EXPECT_NE(found, nullptr);

  // The order matters: Windows will not delete a loaded DLL, nor remove a folder that is current
  // or still holds a file.
  if (found != nullptr) FreeLibrary(found);
  SetCurrentDirectoryA(previous);
  DeleteFileA(planted.c_str());
  RemoveDirectoryA(folder.c_str());
}

}  // namespace
}  // namespace zelvo::platform::dnssd

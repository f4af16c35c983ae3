// The system's DNS service functions, as the discovery thread's second
// DNS-SD back-end uses them: browse for a service type, resolve one instance
// to its host, port and addresses, cancel either, free what they hand out.
// On Linux they are served by the Avahi daemon through libavahi-client.so.3,
// opened at each LoadSystemDnsService (it stays open); an AvahiThreadedPoll
// is the system thread on which every callback runs.
//
// Names are UTF-16 and have no trailing dot ("<instance>._type._tcp.local").
// A browse reports each service that comes or goes (per interface and
// family, as the daemon sees it) with a two-record list: the PTR record
// (owner: the service type; target: the instance's full name) and the SRV
// record owned by the instance's full name. A resolve asks for the IPv4 and
// the IPv6 address at once and completes when both answers are in: status 0
// with an instance holding whichever were found, or a failure and no
// instance. Once a cancel returns, no callback of that request runs; a
// cancel waits for one in progress. A request completes or is cancelled,
// never both: its cancel record is stale after the completion.
#pragma once

#include <cstdint>
#include <string>

#include "platform/SocketAddress.h"

namespace zelvo::platform::sysdns {

inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kNotEnoughMemory = 8;    // ERROR_NOT_ENOUGH_MEMORY
inline constexpr uint32_t kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
inline constexpr uint32_t kCancelled = 1223;       // ERROR_CANCELLED
inline constexpr uint32_t kTimeout = 1460;         // ERROR_TIMEOUT
inline constexpr uint32_t kServerFailure = 9002;   // DNS_ERROR_RCODE_SERVER_FAILURE
inline constexpr uint32_t kRequestPending = 9506;  // DNS_REQUEST_PENDING
inline constexpr uint32_t kQueryRequestVersion1 = 1;

inline constexpr uint16_t kTypePtr = 12;
inline constexpr uint16_t kTypeSrv = 33;

// One resource record of a browse result, in a list linked by `next`.
struct Record {
  Record* next = nullptr;
  std::u16string name;  // the owner name
  uint16_t type = 0;
  uint32_t ttl = 0;       // 0 for a service that went away
  std::u16string target;  // PTR: the instance's full name
};

enum class FreeType { kRecordList = 1 };

// Filled by a browse or resolve that started; all zero otherwise.
struct Cancel {
  uint64_t reserved = 0;
};

struct Instance {
  std::u16string instanceName;  // the full name
  std::u16string hostName;
  const Ip4Address* ip4Address = nullptr;  // null when none was found
  const Ip6Address* ip6Address = nullptr;
  uint16_t port = 0;  // host byte order
  uint32_t interfaceIndex = 0;

  Ip4Address ip4{};  // where the pointers above point
  Ip6Address ip6{};
};

// Callbacks run on the system thread. The browse callback owns `records`
// (free it with Free); the completion owns `instance` (FreeInstance).
using BrowseCallback = void (*)(uint32_t status, void* context, Record* records);
using ResolveCompletion = void (*)(uint32_t status, void* context, Instance* instance);

struct BrowseRequest {
  uint32_t version = kQueryRequestVersion1;
  uint32_t interfaceIndex = 0;  // 0: every interface
  const char16_t* queryName = nullptr;
  BrowseCallback callback = nullptr;
  void* context = nullptr;
};

struct ResolveRequest {
  uint32_t version = kQueryRequestVersion1;
  uint32_t interfaceIndex = 0;
  const char16_t* queryName = nullptr;  // the instance's full name
  ResolveCompletion callback = nullptr;
  void* context = nullptr;
};

// The six functions, each null when the library cannot serve it. Browse and
// Resolve give kRequestPending when the request started.
struct Functions {
  uint32_t (*browse)(const BrowseRequest* request, Cancel* cancel) = nullptr;
  uint32_t (*browseCancel)(Cancel* cancel) = nullptr;
  uint32_t (*resolve)(const ResolveRequest* request, Cancel* cancel) = nullptr;
  uint32_t (*resolveCancel)(Cancel* cancel) = nullptr;
  void (*freeInstance)(Instance* instance) = nullptr;
  void (*free)(void* data, FreeType type) = nullptr;
};

// Any thread: opens the library (once open it stays) and looks the
// functions up.
Functions LoadSystemDnsService();

// For tests: while disabled, loads give no functions, as if the library
// were missing. A library already open stays open.
void DisableForTests(bool disabled);

// UTF-8 and UTF-16 text, as the daemon and the callers use them. Invalid
// UTF-8 bytes become U+FFFD.
std::u16string Utf16FromUtf8(const std::string& text);
std::string Utf8FromUtf16(const std::u16string& text);

}  // namespace zelvo::platform::sysdns

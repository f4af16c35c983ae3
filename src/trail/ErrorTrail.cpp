#include "trail/ErrorTrail.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/SettingsStore.h"

namespace zelvo::trail {
namespace {

// Set only by tests, read by every recording thread.
std::atomic<platform::SettingsStore*> gStore{nullptr};

platform::SettingsStore& Store() {
  platform::SettingsStore* s = gStore.load(std::memory_order_acquire);
  return s != nullptr ? *s : platform::DefaultSettingsStore();
}

}  // namespace

void Record(const char* siteCode, int32_t number) {
  char site[100];
  std::snprintf(site, sizeof site, "%s:%d", siteCode != nullptr ? siteCode : "", number);
  platform::SettingsStore& store = Store();
  if (store.CreateKey(kTrailKey) != platform::kErrorSuccess) return;
  char stored[256];
  long read = store.ReadString(kTrailKey, kTrailValue, stored, sizeof stored);
  // The first failure since the last report wins; a value of another type
  // blocks new records until it is reported.
  if (read == platform::kErrorSuccess || read == platform::kErrorUnsupportedType) return;
  char text[256];
  int n = std::snprintf(text, sizeof text, "we:%s", site);
  if (n < 0) return;
  size_t len = std::strlen(text);
  store.WriteValue(kTrailKey, kTrailValue, platform::kRegSz, text, len + 1);
}

void Record(const Site& site, const char* detail) {
  if (detail == nullptr) {
    Record(site.code, site.number);
    return;
  }
  char code[64];
  std::snprintf(code, sizeof code, "%s.%s", site.code, detail);
  Record(code, site.number);
}

bool TakeForReport(char (&text)[kReportTextLength]) {
  std::memset(text, 0, sizeof text);
  platform::SettingsStore& store = Store();
  if (store.OpenKey(kTrailKey) != platform::kErrorSuccess) return false;
  // One byte short of the field, so the text always ends in a terminator.
  long read = store.ReadString(kTrailKey, kTrailValue, text, kReportTextLength - 1);
  if (read != platform::kErrorSuccess) std::memset(text, 0, sizeof text);
  store.DeleteValue(kTrailKey, kTrailValue);
  return read == platform::kErrorSuccess || read == platform::kErrorUnsupportedType;
}

void UseSettingsStore(platform::SettingsStore* store) {
  gStore.store(store, std::memory_order_release);
}

}  // namespace zelvo::trail

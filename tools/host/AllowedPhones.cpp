/*
 * Reads and writes the list of allowed phone keys as a small text file in the settings folder.
 * Loading keeps just the lines that pass IsPhoneKey; saving replaces the file by a rename, or
 * removes it when the list is empty. Both get the file's place from SettingPath, so they agree on
 * it.
 */
#include "AllowedPhones.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>

#include "platform/Paths.h"

namespace zelvo::host {
namespace {

std::string SettingPath(const std::string& folder) {
  return folder + "/allowed-phones";
}

}  // namespace

bool IsPhoneKey(std::string_view key) {
  std::string_view digits = key.starts_with('-') ? key.substr(1) : key;
  // Ten digits are enough for 2147483648 and keep the sum below far inside int64_t.
  if (digits.empty() || digits.size() > 10) return false;
  if (digits.size() > 1 && digits[0] == '0') return false;
  // "-0" is refused so that zero has one spelling.
  if (key.starts_with('-') && digits == "0") return false;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (key.starts_with('-')) value = -value;
  // "-2147483648" passes, "2147483648" is one too large.
  return value >= std::numeric_limits<int32_t>::min() &&
         value <= std::numeric_limits<int32_t>::max();
}

std::vector<std::string> LoadAllowedPhones() {
  std::vector<std::string> keys;
  std::ifstream in(SettingPath(platform::SettingsDirectory()));
  for (std::string line; std::getline(in, line);) {
    if (IsPhoneKey(line)) keys.push_back(line);
  }
  return keys;
}

bool SaveAllowedPhones(const std::vector<std::string>& keys, std::string* error) {
  std::string folder = platform::SettingsDirectory();
  if (!platform::MakeDirectories(folder, 0700)) {
    *error = "cannot create " + folder + ": " + strerror(errno);
    return false;
  }
  std::string path = SettingPath(folder);
  if (keys.empty()) {
    // A file that is already gone counts as removed.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = "cannot remove " + path + ": " + strerror(errno);
      return false;
    }
    return true;
  }
  std::string text;
  for (const std::string& key : keys) text += key + "\n";
  // In the same folder, so that rename can replace the old file in one step; the process id keeps
  // two processes off one temporary file.
  std::string temporary = path + ".tmp-" + std::to_string(getpid());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot write " + temporary + ": " + strerror(errno);
    return false;
  }
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close comes first in the expression, so the descriptor is closed after a short write too.
  written = close(fd) == 0 && written;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

std::string PhoneFilterText(const std::vector<std::string>& keys) {
  std::string text;
  for (const std::string& key : keys) text += (text.empty() ? "" : "\n") + key;
  return text;
}

}  // namespace zelvo::host

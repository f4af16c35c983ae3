// The phones the daemon's engines may claim by themselves (ESetPhoneFilter),
// kept as a setting: <settings directory>/allowed-phones, one phone key a
// line, written to a temporary file and renamed over the old one (mode 0600).
// Main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelvo::host {

// A phone key as the engine writes it: the decimal form of a signed 32-bit
// number, a minus sign for negative ones, no leading zeros.
bool IsPhoneKey(std::string_view key);

// The keys of the setting, in order; none when it is missing or empty.
// Lines that are not phone keys are passed over.
std::vector<std::string> LoadAllowedPhones();
// Replaces the setting (an empty list removes it). False with `error`.
bool SaveAllowedPhones(const std::vector<std::string>& keys, std::string* error);

// The keys as ESetPhoneFilter takes them: joined by newlines.
std::string PhoneFilterText(const std::vector<std::string>& keys);

}  // namespace zelvo::host

// Reading the words of the subcommands: whole numbers and decimals, and the
// devices they name by index or friendly name. Pure functions, any thread.
#pragma once

#include <charconv>
#include <string>

namespace zelvo::devices {

// The whole of `text` as a number of type T (an integer or a double); false
// when it is empty, has anything else in it, or is out of T's range.
template <typename T>
bool ParseNumber(const std::string& text, T* value) {
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, *value);
  return !text.empty() && error == std::errc() && at == end;
}

// A camera named by its index 0..3 or its exact friendly name; -1 otherwise.
int CameraIndex(const std::string& text);
// The same for the microphones.
int MicrophoneIndex(const std::string& text);

}  // namespace zelvo::devices

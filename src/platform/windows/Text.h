// Text conversions for the wide-character Windows functions. Private to the
// Windows half; any thread.
#pragma once

#include <string>

#include "platform/windows/WindowsApi.h"

namespace zelvo::platform {

// `text` in code page `codePage` (the ANSI code page by default, as the
// "A" functions take it) as UTF-16; empty when it cannot be converted.
inline std::wstring WideText(const std::string& text, UINT codePage = CP_ACP) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

}  // namespace zelvo::platform

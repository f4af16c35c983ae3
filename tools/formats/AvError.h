// libav's text for one of its error codes, as the programs' messages quote it
// (the PNG encoder here, the phone simulator's H.264 sources). Any thread.
#pragma once

extern "C" {
#include <libavutil/error.h>
}

#include <string>

namespace zelvo::formats {

inline std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace zelvo::formats

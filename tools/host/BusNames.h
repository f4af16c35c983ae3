// The names of the webcam service on the session bus: the well-known name,
// the object paths, the interfaces and the error names. The daemon
// (BusService) and its clients (BusClient, the desktop app) share them; the
// interface itself is described in org.zelvo.Webcam1.xml beside this file.
#pragma once

#include <cstdint>
#include <string>

namespace zelvo::host::bus {

inline constexpr const char* kName = "org.zelvo.Webcam1";
inline constexpr const char* kManagerPath = "/org/zelvo/Webcam1";
inline constexpr const char* kManagerInterface = "org.zelvo.Webcam1.Manager";
inline constexpr const char* kCameraInterface = "org.zelvo.Webcam1.Camera";

// Errors answered to calls: each comes with a sentence saying what was wrong.
inline constexpr const char* kErrorUnknownPhone = "org.zelvo.Webcam1.Error.UnknownPhone";
inline constexpr const char* kErrorFormatOutOfRange = "org.zelvo.Webcam1.Error.FormatOutOfRange";
inline constexpr const char* kErrorInvalidArgument = "org.zelvo.Webcam1.Error.InvalidArgument";
inline constexpr const char* kErrorEngineGone = "org.zelvo.Webcam1.Error.EngineGone";
inline constexpr const char* kErrorPreviewUnavailable =
    "org.zelvo.Webcam1.Error.PreviewUnavailable";
inline constexpr const char* kErrorFailed = "org.zelvo.Webcam1.Error.Failed";

// /org/zelvo/Webcam1/Camera0 ... Camera3.
inline std::string CameraPath(uint32_t index) {
  return std::string(kManagerPath) + "/Camera" + std::to_string(index);
}

}  // namespace zelvo::host::bus

// The service's side of the control socket: status, set-format, set-control,
// and the frame and sound requests through which readers take what was
// written. See ControlChannel.h for the message format.
#pragma once

#include <nlohmann/json.hpp>

#include "DeviceSet.h"
#include "SocketIo.h"

namespace zelvo::devices {

// Requests (all fields required unless said otherwise):
//   {"cmd":"status"}
//     -> {"ok":true,"cameras":[...],"microphones":[...]}
//   {"cmd":"set-format","camera":I,"format":"WxH:rgb24|yuy2:FPS"}
//   {"cmd":"set-control","camera":I,"value":V,"switch":0|1}
//   {"cmd":"frame","camera":I,"waitFrames":N,"timeoutMs":T}
//     -> {"ok":true,"width","height","pixel","fps","format","sequence"} + the frame
//        once N more frames have been kept (N 0: the last frame kept)
//   {"cmd":"sound","microphone":I,"from":P}
//     -> {"ok":true,"start":S,"end":E} + the sound from stream position S to E
// Failures answer {"ok":false,"error":"..."}.
//
// Answers requests on `fd` until the client closes it. Runs on the
// connection's own thread; never throws.
// `activity`, when given, tells the server how the connection is doing.
void ServeControlConnection(int fd, DeviceSet& devices, CallActivity* activity = nullptr);

// The "status" answer without "ok"; what `status --json` prints.
nlohmann::json StatusJson(DeviceSet& devices);

}  // namespace zelvo::devices

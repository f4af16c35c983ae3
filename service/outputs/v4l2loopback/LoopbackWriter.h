// The writing end of one v4l2loopback device, opened the way the module
// needs it:
//  1. VIDIOC_QUERYCAP: a v4l2loopback device that takes output now (with
//     exclusive_caps=1 it offers no output while another program writes);
//  2. VIDIOC_S_PARM on the output queue: the frame rate;
//  3. VIDIOC_S_FMT on the output queue, then VIDIOC_G_FMT to read back what
//     the device really has: while a reader holds it open the module keeps
//     its earlier format and still answers S_FMT with success;
//  4. VIDIOC_STREAMON on the output queue before the first write(): a writer
//     that only writes leaves version 0.12.7 of the module stuck until it is
//     reloaded;
//  5. write() of exactly one frame each time, never the page-rounded size
//     the module reports for I420.
// Used by one thread at a time.
#pragma once

#include <string>

#include "SocketIo.h"
#include "outputs/v4l2loopback/LoopbackFormat.h"

namespace zelvo::devices {

class LoopbackWriter {
 public:
  // Opens `path` and asks for `wanted`. On success `*actual` is the format
  // the device has (wanted, or the one a reader keeps it in); on failure the
  // device is closed again and `*error` says which step failed and why.
  bool Open(const std::string& path, const LoopbackFormat& wanted, LoopbackFormat* actual,
            std::string* error);
  // Writes one frame of the opened format: `bytes` has actual.FrameBytes().
  // False with `*error` set when the write failed or was cut short; the
  // device stays open until Close.
  bool Write(const uint8_t* bytes, size_t size, std::string* error);
  void Close() { fd_.reset(); }
  bool IsOpen() const { return static_cast<bool>(fd_); }

 private:
  UniqueFd fd_;
};

}  // namespace zelvo::devices

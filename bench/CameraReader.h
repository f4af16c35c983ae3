// A small PipeWire client that reads a camera node as a video call does
// (one pw_stream, buffers mapped) and, for each buffer as it arrives, reads
// the frame code (tools/phone/FrameCode.h) the phone simulator paints into
// its pictures and notes the arrival on CLOCK_MONOTONIC, the clock the
// simulator stamps its sends with. It asks for the camera's own size in the
// formats the device service offers (YUY2 first, then I420), so it reads
// what the service hands out without a conversion of its own.
//
// Made and destroyed by one thread; the stream runs on a PipeWire thread
// loop of the reader's own, whose thread runs every callback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelvo::bench {

class CameraReader {
 public:
  struct Arrival {
    int64_t arrivedNs = 0;  // CLOCK_MONOTONIC, taken as the buffer was dequeued
    int code = -1;          // the frame code, -1 when the picture showed no clean one
  };

  // Connects to the node named `node` (its node.name), asking for
  // width x height at 30 a second. Check Failure().
  CameraReader(const std::string& node, int width, int height);
  ~CameraReader();
  CameraReader(const CameraReader&) = delete;
  CameraReader& operator=(const CameraReader&) = delete;

  // Empty when the stream was made; otherwise why not.
  const std::string& Failure() const { return failure_; }

  // What has arrived so far, in order. Any thread.
  std::vector<Arrival> Arrivals() const;
  // The format the stream settled on ("YUY2 1920x1080"), empty before. Any thread.
  std::string Format() const;

  struct Stream;

 private:
  std::unique_ptr<Stream> stream_;
  std::string failure_;
};

}  // namespace zelvo::bench

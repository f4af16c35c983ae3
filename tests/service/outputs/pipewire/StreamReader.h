// A reader of the camera and the microphone through libpipewire, as a
// video call's capture code reads them: one input stream for each, in one
// process, with the time every buffer arrived on CLOCK_MONOTONIC (the clock
// the phone simulator stamps its sends with) and, for a picture, the frame
// code (tools/phone/FrameCode.h) the simulator paints into it, so that the
// end-to-end benchmark can tell which picture each buffer holds. Made and
// used by the test's thread; the streams run on a PipeWire thread loop of
// the reader's own, whose thread runs every callback.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelvo::test {

class StreamReader {
 public:
  struct Picture {
    int64_t arrivedNs = 0;  // CLOCK_MONOTONIC
    double luma = 0;        // mean Y of a sample of the picture, 0..255
    int code = -1;          // its frame code; -1 when it shows no clean one
    // Where the picture was: the buffer's data type (SPA_DATA_*), the inode
    // of the memory its descriptor names (0 for none), its map offset, and
    // the picture's bytes (kept only when Options::keepBytes).
    uint32_t dataType = 0;
    uint64_t inode = 0;
    uint32_t mapOffset = 0;
    std::vector<uint8_t> bytes;
  };
  struct Sound {
    int64_t arrivedNs = 0;
    std::vector<int16_t> samples;
  };

  // Connects to the nodes named (the camera read as YUY2 at the size
  // given, the microphone as 48 kHz mono S16); either name may be empty.
  StreamReader(const std::string& camera, int width, int height, const std::string& microphone);

  // How the camera is read, beyond its size.
  struct Options {
    bool i420 = false;       // I420 rather than YUY2
    uint32_t dataTypes = 0;  // a Buffers param taking these SPA_DATA_* bits; 0: none
    bool keepBytes = false;  // keep every picture's bytes
    int hold = 0;            // the last this many buffers are kept, not given back
    int buffers = 0;         // with dataTypes: exactly this many buffers; 0: 2 to 16
  };
  StreamReader(const std::string& camera, int width, int height, const Options& options);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Empty when the streams were made; otherwise why not.
  const std::string& Failure() const { return failure_; }

  // What has arrived so far. Any thread.
  std::vector<Picture> Pictures() const;
  std::vector<Sound> Sounds() const;

  struct Streams;

 private:
  void Start(const std::string& camera, const std::string& microphone, const Options& options);
  std::unique_ptr<Streams> streams_;
  std::string failure_;
};

}  // namespace zelvo::test

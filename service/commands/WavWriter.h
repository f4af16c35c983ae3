// Writes a 48 kHz mono 16-bit PCM WAV file whose sample count is known from
// the start, so the RIFF header is right from its first byte and the samples
// can follow as they come. Used by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace zelvo::devices {

class WavWriter {
 public:
  static constexpr uint32_t kSampleRate = 48000;
  static constexpr size_t kHeaderBytes = 44;
  // The most samples a RIFF size field can count.
  static constexpr uint64_t kMaxSamples = (0xFFFFFFFFull - 36) / 2;

  // The RIFF header of a file of `samples` samples.
  static std::array<uint8_t, kHeaderBytes> Header(uint32_t samples);

  // Creates (or replaces) `path` and writes the header for `samples`; false
  // with `*error` set when the file cannot be written.
  bool Open(const std::string& path, uint32_t samples, std::string* error);
  // Appends `count` samples, 16-bit little-endian, as they are at `bytes`;
  // false when that is more than the header announced or the write failed.
  bool Append(const uint8_t* bytes, uint32_t count);
  // Appends `count` samples of silence; false as for Append.
  bool AppendSilence(uint32_t count);
  // Fills what is left of the announced count with silence and closes the
  // file; false with `*error` set when a write failed, here or before.
  bool Finish(std::string* error);

 private:
  struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
  };
  std::unique_ptr<FILE, FileCloser> file_;
  std::string path_;
  uint32_t announced_ = 0;
  uint32_t written_ = 0;
  bool failed_ = false;
};

}  // namespace zelvo::devices

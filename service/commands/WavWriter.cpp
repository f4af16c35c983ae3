/*
 * Lays down a 44-byte header for a sample count fixed in advance, then the samples, and makes the
 * file match that header by its end. Open sets the announced count, Append is the one place
 * samples reach the file, and AppendSilence and Finish go through it. A failed write latches
 * `failed_`, so later appends are refused and Finish reports it.
 */
#include "commands/WavWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace zelvo::devices {
namespace {

constexpr uint16_t kPcm = 1;
constexpr uint16_t kChannels = 1;
constexpr uint16_t kBytesPerSample = 2;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Low byte first whatever the host's byte order: 48000 (0xBB80) becomes 80 BB 00 00.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::array<uint8_t, WavWriter::kHeaderBytes> WavWriter::Header(uint32_t samples) {
  std::array<uint8_t, kHeaderBytes> h{};
  // Unchecked here: Open's limit keeps `36 + dataBytes` within 32 bits. 48,000 samples give 96,000
  // data bytes and a RIFF size of 96,036.
  uint32_t dataBytes = samples * kBytesPerSample;
  std::memcpy(&h[0], "RIFF", 4);
  Put32(&h[4], 36 + dataBytes);  // everything after this field
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  Put32(&h[16], 16);
  Put16(&h[20], kPcm);
  Put16(&h[22], kChannels);
  Put32(&h[24], kSampleRate);
  Put32(&h[28], kSampleRate * kChannels * kBytesPerSample);  // bytes per second
  Put16(&h[32], kChannels * kBytesPerSample);                // bytes per frame
  Put16(&h[34], 8 * kBytesPerSample);                        // bits per sample
  std::memcpy(&h[36], "data", 4);
  Put32(&h[40], dataBytes);
  return h;
}

bool WavWriter::Open(const std::string& path, uint32_t samples, std::string* error) {
  if (samples > kMaxSamples) {
    *error = "too many samples for a WAV file";
    return false;
  }
  file_.reset(fopen(path.c_str(), "wb"));
  if (!file_) {
    *error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  path_ = path;
  announced_ = samples;
  written_ = 0;
  std::array<uint8_t, kHeaderBytes> header = Header(samples);
  failed_ = fwrite(header.data(), 1, header.size(), file_.get()) != header.size();
  return !failed_;
}

bool WavWriter::Append(const uint8_t* bytes, uint32_t count) {
  // `written_` never passes `announced_`, so the subtraction cannot wrap. A refused surplus leaves
  // `failed_` alone, and Finish can still succeed.
  if (!file_ || failed_ || count > announced_ - written_) return false;
  size_t size = static_cast<size_t>(count) * kBytesPerSample;
  failed_ = fwrite(bytes, 1, size, file_.get()) != size;
  written_ += count;
  return !failed_;
}

bool WavWriter::AppendSilence(uint32_t count) {
  static const std::vector<uint8_t> kSilence(64 * 1024, 0);
  constexpr uint32_t kPiece = 32 * 1024;  // samples of kSilence
  // 48,000 samples go out as 32,768 and then 15,232; pieces written before a refusal stay in the
  // file.
  while (count > 0) {
    uint32_t piece = std::min(count, kPiece);
    if (!Append(kSilence.data(), piece)) return false;
    count -= piece;
  }
  return true;
}

bool WavWriter::Finish(std::string* error) {
  // The result can be dropped because a failed write shows in `failed_`.
  if (file_ && !failed_) AppendSilence(announced_ - written_);
  // Released first so that the deleter does not close it again; fclose flushes buffered samples,
  // so a full disk may only show here.
  bool closed = file_ && fclose(file_.release()) == 0;
  if (failed_ || !closed) {
    *error = "cannot write " + path_ + (errno != 0 ? std::string(": ") + strerror(errno) : "");
    return false;
  }
  return true;
}

}  // namespace zelvo::devices

/*
 * Supplies the phone's sound as 16-bit samples, either computed from a sine or read out of a
 * shared buffer. LoadWav turns a whole file into an immutable sample vector, Samples wraps that
 * vector in a source, and Next branches on whether a vector is present. Several sources can share
 * one vector because each keeps its own position, which is the only state Next changes.
 */
#include "SoundSource.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

namespace zelvo::phone {

namespace {

// Bytes are combined lowest first, so the result depends on neither the host's byte order nor
// alignment: 0x80 0xBB gives 0xBB80, or 48000.
uint16_t U16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

SoundSource SoundSource::Tone(double hertz, double amplitude) {
  SoundSource s;
  s.hertz_ = hertz;
  s.amplitude_ = amplitude;
  return s;
}

SoundSource SoundSource::Samples(std::shared_ptr<const std::vector<int16_t>> samples) {
  SoundSource s;
  s.samples_ = std::move(samples);
  return s;
}

std::shared_ptr<const std::vector<int16_t>> SoundSource::LoadWav(const std::string& path,
                                                                 std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
      std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
    *error = path + " is not a RIFF WAVE file";
    return nullptr;
  }
  bool haveFormat = false;
  const uint8_t* data = nullptr;
  size_t dataSize = 0;
  // Chunks start after the 12-byte RIFF header. Requiring 8 more bytes for the chunk header also
  // keeps the size subtraction below from wrapping around.
  for (size_t at = 12; at + 8 <= file.size();) {
    const uint8_t* chunk = file.data() + at;
    // A chunk that claims more than the file holds is cut at the end of the
    // file (writers that stream leave the size unset).
    size_t size = std::min<size_t>(U32(chunk + 4), file.size() - at - 8);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // The fields read below end with the bit depth at bytes 14 and 15 of the chunk body, hence
      // at least 16.
      if (size < 16) {
        *error = path + ": format chunk too short";
        return nullptr;
      }
      uint16_t format = U16(chunk + 8), channels = U16(chunk + 10), bits = U16(chunk + 22);
      uint32_t rate = U32(chunk + 12);
      // WAVE_FORMAT_EXTENSIBLE names its real format in the first two bytes of the sub-format.
      if (format == kFormatExtensible && size >= 40) format = U16(chunk + 8 + 24);
      if (format != kFormatPcm || channels != 1 || rate != kSampleRate || bits != 16) {
        *error = path + " holds " + std::to_string(channels) + " channel(s) of " +
                 std::to_string(bits) + "-bit format " + std::to_string(format) + " at " +
                 std::to_string(rate) + " Hz; the phone sends 48000 Hz mono 16-bit PCM";
        return nullptr;
      }
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // This points into `file`, so the samples have to be copied out before the function returns.
      // If there are several data chunks, the last one wins.
      data = chunk + 8;
      dataSize = size;
    }
    at += 8 + size + (size & 1);  // chunks are padded to an even size
  }
  if (!haveFormat) {
    *error = path + " has no format chunk";
    return nullptr;
  }
  if (data == nullptr || dataSize < 2) {
    *error = path + " holds no samples";
    return nullptr;
  }
  // The division drops an odd trailing byte: 5 bytes give 2 samples.
  auto samples = std::make_shared<std::vector<int16_t>>(dataSize / 2);
  for (size_t i = 0; i < samples->size(); ++i) {
    (*samples)[i] = static_cast<int16_t>(U16(data + 2 * i));
  }
  return samples;
}

void SoundSource::Next(std::span<int16_t> out) {
  if (samples_) {
    // The modulo needs a non-empty vector, which LoadWav ensures by rejecting data under 2 bytes.
    // The position survives between calls, so a loop may wrap in the middle of a buffer.
    for (int16_t& s : out) {
      s = (*samples_)[position_];
      position_ = (position_ + 1) % samples_->size();
    }
    return;
  }
  for (int16_t& s : out) {
    // The phase from the sample count, so it never drifts however long the tone runs.
    double cycles = std::fmod(static_cast<double>(position_++) * hertz_ / kSampleRate, 1.0);
    // Scaling by 32767 keeps amplitudes up to 1 within int16_t; 0.5 peaks at about 16384.
    s = static_cast<int16_t>(
        std::lround(amplitude_ * 32767.0 * std::sin(2.0 * std::numbers::pi * cycles)));
  }
}

}  // namespace zelvo::phone

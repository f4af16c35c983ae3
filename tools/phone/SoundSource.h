// The sound the phone sends, as 48 kHz mono 16-bit samples: a sine tone, or
// the samples of a WAV file played in a loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zelvo::phone {

inline constexpr int kSampleRate = 48000;

class SoundSource {
 public:
  // A tone of `hertz` at `amplitude` (0..1 of full scale), starting at phase 0.
  static SoundSource Tone(double hertz, double amplitude);
  // Samples shared between sources (each plays them from the start).
  static SoundSource Samples(std::shared_ptr<const std::vector<int16_t>> samples);

  // The samples of a WAV file: PCM, 48 kHz, one channel, 16 bits. Null with
  // `error` saying why for anything else, or for a file without samples.
  static std::shared_ptr<const std::vector<int16_t>> LoadWav(const std::string& path,
                                                             std::string* error);

  // Fills `out` with the next samples. One thread at a time.
  void Next(std::span<int16_t> out);

 private:
  SoundSource() = default;

  double hertz_ = 0;
  double amplitude_ = 0;
  std::shared_ptr<const std::vector<int16_t>> samples_;  // null for a tone
  uint64_t position_ = 0;  // samples produced (tone) or the next index (samples)
};

}  // namespace zelvo::phone

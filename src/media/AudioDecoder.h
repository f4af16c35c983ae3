// Opus sound from the phone: one decoder per engine, 48 kHz, one channel,
// 16-bit samples. Used only on the receive thread of the engine's transport.
#pragma once

#include <cstdint>

struct OpusDecoder;

namespace zelvo::media {

class AudioDecoder {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr int kMaxSamples = 23040;  // 480 ms: the longest Opus packet has 120 ms

  AudioDecoder();
  ~AudioDecoder();
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  // Decodes one packet into Samples(). The number of samples, or 0 when the
  // packet is empty or rejected (nothing is to be passed on then). The state
  // carries over between packets and links; no concealment is made.
  int Decode(const uint8_t* packet, int32_t length);
  const int16_t* Samples() const { return samples_; }

 private:
  OpusDecoder* decoder_ = nullptr;  // null when it could not be made: every packet is rejected
  int16_t samples_[kMaxSamples] = {};
};

}  // namespace zelvo::media

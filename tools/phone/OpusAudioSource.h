// Sound for the link: 20 ms (960 samples) of a SoundSource per call, encoded
// as one Opus packet (48 kHz, mono).
#pragma once

#include <memory>
#include <string>

#include "MediaSource.h"
#include "SoundSource.h"

struct OpusEncoder;

namespace zelvo::phone {

inline constexpr int kAudioPacketSamples = 960;
inline constexpr double kAudioPacketSeconds = 0.02;

class OpusAudioSource : public AudioSource {
 public:
  explicit OpusAudioSource(SoundSource sound);

  EncodedPayload NextAudioPacket() override;

 private:
  struct EncoderFree {
    void operator()(OpusEncoder* e) const;
  };

  // Every field: event-loop thread only.
  SoundSource sound_;
  std::unique_ptr<OpusEncoder, EncoderFree> encoder_;  // null when creation failed
  std::string createError_;                            // why, then
};

}  // namespace zelvo::phone

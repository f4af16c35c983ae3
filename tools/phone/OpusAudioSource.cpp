/*
 * Produces one Opus packet per call by pulling samples from the sound source, letting the shaper
 * rewrite them and encoding the result. If the encoder cannot be created, the object stays usable
 * but answers each call with the stored error.
 */
#include "OpusAudioSource.h"

#include <opus.h>

#include <array>

namespace zelvo::phone {

namespace {
// Far more than one 20 ms mono packet at the chosen rate can take.
constexpr int kMaxPacketBytes = 1500;
// Bits per second: 20 ms comes to about 1280 bits, or 160 bytes.
constexpr int kBitRate = 64000;
}  // namespace

// The encoder comes from the C library, so it must go back through its own destroy call, not
// delete.
void OpusAudioSource::EncoderFree::operator()(OpusEncoder* e) const {
  opus_encoder_destroy(e);
}

OpusAudioSource::OpusAudioSource(SoundSource sound) : sound_(std::move(sound)) {
  int rc = OPUS_OK;
  encoder_.reset(opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_AUDIO, &rc));
  if (rc != OPUS_OK || !encoder_) {
    encoder_.reset();
    createError_ = std::string("cannot create the Opus encoder: ") + opus_strerror(rc);
    return;
  }
  opus_encoder_ctl(encoder_.get(), OPUS_SET_BITRATE(kBitRate));
}

EncodedPayload OpusAudioSource::NextAudioPacket() {
  EncodedPayload out;
  if (!encoder_) {
    out.error = createError_;
    return out;
  }
  std::array<int16_t, kAudioPacketSamples> pcm;
  sound_.Next(pcm);
  if (shaper_) shaper_(pcm);
  // Sized for the worst case first, then cut to the length the encoder returns.
  out.bytes.resize(kMaxPacketBytes);
  opus_int32 n = opus_encode(encoder_.get(), pcm.data(), kAudioPacketSamples, out.bytes.data(),
                             kMaxPacketBytes);
  if (n < 0) {
    out.bytes.clear();
    out.error = std::string("Opus encoding failed: ") + opus_strerror(n);
    return out;
  }
  out.bytes.resize(static_cast<size_t>(n));
  out.keyFrame = true;  // every Opus packet decodes on its own
  return out;
}

}  // namespace zelvo::phone

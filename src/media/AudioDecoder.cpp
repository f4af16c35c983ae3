#include "media/AudioDecoder.h"

#include <opus.h>

namespace zelvo::media {

AudioDecoder::AudioDecoder() {
  int error = 0;
  decoder_ = opus_decoder_create(kSampleRate, 1, &error);
}

AudioDecoder::~AudioDecoder() {
  if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
}

int AudioDecoder::Decode(const uint8_t* packet, int32_t length) {
  // An empty payload would make libopus invent a whole buffer of concealment.
  if (decoder_ == nullptr || packet == nullptr || length <= 0) return 0;
  int n = opus_decode(decoder_, packet, length, samples_, kMaxSamples, 0);
  return n > 0 ? n : 0;
}

}  // namespace zelvo::media

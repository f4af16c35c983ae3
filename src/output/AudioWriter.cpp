#include "output/AudioWriter.h"

#include "link/WireFormat.h"
#include "output/VirtualCameraOutput.h"
#include "platform/Clock.h"

namespace zelvo::output {

int AudioWriter::DropStep() const {
  uint32_t min = 1000000, max = 0;
  for (uint32_t level : history_) {
    if (level < min) min = level;
    if (level > max) max = level;
  }
  // The buffer keeps more than its spread: the delay can shrink.
  if (min > max - min) {
    uint32_t units = ((2 * min - max) / 2) / 400;  // 400 bytes: 200 samples, about 4 ms
    if (units >= 1) return static_cast<int>(960 / units);
  }
  return 0;
}

void AudioWriter::WriteAudio(platform::DeviceConnection* microphone, const int16_t* samples,
                             int32_t bytes) {
  if (microphone == nullptr || samples == nullptr || bytes <= 0) return;
  int total = bytes / 2;
  // Larger blocks than one call takes are split; every sample is kept. The
  // calls of one block share one deadline, so a slow microphone holds the
  // caller no longer than one call's time-out: what is left when it has
  // passed is lost, as a failed write loses its block.
  double deadline = platform::DeviceCallDeadline();
  for (int start = 0; start < total; start += kBlockSamples) {
    if (platform::MonotonicSeconds() >= deadline) return;
    int count = total - start < kBlockSamples ? total - start : kBlockSamples;
    WriteBlock(microphone, samples + start, count, deadline);
  }
}

void AudioWriter::WriteBlock(platform::DeviceConnection* microphone, const int16_t* samples,
                             int count, double deadline) {
  int step = DropStep();
  int16_t block[kBlockSamples];
  int kept = 0;
  for (int j = 0; j < count; ++j) {
    if (step != 0 && j != 0 && j % step == 0) continue;
    block[kept++] = samples[j];
  }
  uint8_t reply[8] = {};
  uint32_t got = 0;
  uint32_t sent = static_cast<uint32_t>(kept) * 2;
  if (!microphone->Control(kWrite, block, sent, reply, sizeof reply, &got, deadline)) return;
  int64_t level = static_cast<int64_t>(link::GetU32(reply + 4)) - sent;
  history_[writeCount_ % kHistory] = level > 0 ? static_cast<uint32_t>(level) : 0;
  ++writeCount_;
}

}  // namespace zelvo::output

/*
 * Moves one cursor forward with each stretch and holds it within the total, so Remaining() cannot
 * wrap below zero.
 */
#include "commands/PlaybackTimeline.h"

#include <algorithm>

namespace zelvo::devices {

PlaybackTimeline::Placement PlaybackTimeline::Place(uint64_t writtenAt, uint64_t count) {
  // With a total of 100 and the cursor at 40, 50 samples written at 60 get 20 of silence and 40
  // kept.
  uint64_t start = std::max(cursor_, std::min(writtenAt, total_));
  Placement placement{start - cursor_, std::min(count, total_ - start)};
  cursor_ = start + placement.kept;
  return placement;
}

}  // namespace zelvo::devices

// Counts what one link sends and the FrameAck round trips it sees, and makes
// the periodic {"event":"stats"} line: counts over the last interval and in
// total, and the median and 99th percentile round trip of the interval.
// Event-loop thread only, like its LinkSession.
#pragma once

#include <cstdint>
#include <vector>

#include "PhoneEvent.h"

namespace zelvo::phone {

class LinkStatistics {
 public:
  // The first report is due `interval` seconds after `start`.
  LinkStatistics(double start, double interval);

  void FrameSent() { ++frames_.interval; }
  void AudioSent() { ++audio_.interval; }
  void AckReceived() { ++acks_.interval; }
  void RoundTrip(double seconds) { roundTrips_.push_back(seconds); }

  double NextReport() const { return nextReport_; }
  // The report for the interval that ends at `now`; starts the next one.
  Json Report(int link, double now);

 private:
  struct Counter {
    uint64_t interval = 0;
    uint64_t total = 0;
  };

  const double start_;
  const double interval_;
  double intervalStart_;
  double nextReport_;
  Counter frames_, audio_, acks_;
  std::vector<double> roundTrips_;  // seconds, this interval
};

}  // namespace zelvo::phone

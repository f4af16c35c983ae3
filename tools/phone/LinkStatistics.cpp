/*
 * Turns the counts and round trips gathered since the last report into one stats event, then
 * clears them and picks the next report time. Totals grow only while a report is made, and the
 * round trips can be sorted in place because they are dropped right after.
 */
#include "LinkStatistics.h"

#include <algorithm>
#include <cmath>

namespace zelvo::phone {

namespace {

// Nearest rank: the smallest value with at least `fraction` of all at or below it.
double Percentile(const std::vector<double>& sorted, double fraction) {
  // Needs at least one value, which Report ensures. With 50 samples and 0.99 the rank is
  // ceil(49.5) = 50, so index 49, the largest.
  size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

double Median(const std::vector<double>& sorted) {
  size_t n = sorted.size();
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

double RoundMs(double seconds) {
  return std::round(seconds * 1e6) / 1e3;
}

}  // namespace

LinkStatistics::LinkStatistics(double start, double interval)
    : start_(start), interval_(interval), intervalStart_(start), nextReport_(start + interval) {}

Json LinkStatistics::Report(int link, double now) {
  Json e = PhoneEvent("stats");
  e["link"] = link;
  e["interval_s"] = formats::ToMilliseconds(now - intervalStart_);
  auto put = [&e](const char* name, Counter& c) {
    c.total += c.interval;
    e[name] = c.interval;
    e[std::string(name) + "_total"] = c.total;
    c.interval = 0;
  };
  put("frames_sent", frames_);
  put("acks", acks_);
  put("audio_packets_sent", audio_);
  e["rtt_samples"] = roundTrips_.size();
  if (roundTrips_.empty()) {
    e["rtt_median_ms"] = nullptr;
    e["rtt_p99_ms"] = nullptr;
  } else {
    std::sort(roundTrips_.begin(), roundTrips_.end());
    e["rtt_median_ms"] = RoundMs(Median(roundTrips_));
    e["rtt_p99_ms"] = RoundMs(Percentile(roundTrips_, 0.99));
  }
  roundTrips_.clear();
  intervalStart_ = now;
  // Reports stay on the grid start + k * interval; a late loop skips slots.
  double k = std::floor((now - start_) / interval_) + 1;
  // With start 0 and interval 1, a report made at 2.3 gives k = 3, so the next is due at 3, not
  // 3.3.
  nextReport_ = start_ + k * interval_;
  return e;
}

}  // namespace zelvo::phone

/*
 * Takes ids from the real-time clock in microseconds, or counts on from the last id when the clock
 * lags.
 */
#include "event_ids.h"

#include <time.h>

#include <algorithm>

namespace service {

std::int64_t realtime_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Rounds down: 1999 ns gives 1.
std::uint64_t event_id_at(std::int64_t time_ns) {
  return time_ns > 0 ? static_cast<std::uint64_t>(time_ns) / 1000 : 0;
}

std::uint64_t next_event_id(std::uint64_t last) {
  return std::max(last + 1, event_id_at(realtime_ns()));
}

}  // namespace service

#include "event_ids.h"

#include <time.h>

#include <algorithm>

namespace service {

std::int64_t realtime_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::uint64_t next_event_id(std::uint64_t last) {
  const std::int64_t now = realtime_ns();
  return std::max(last + 1, now > 0 ? static_cast<std::uint64_t>(now) : 0);
}

}  // namespace service

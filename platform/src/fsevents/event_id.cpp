#include "event_id.h"

#include <time.h>

#include <algorithm>
#include <atomic>

namespace platform::fsevents {
namespace {

std::atomic<FSEventStreamEventId> s_last{0};

FSEventStreamEventId clock_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 1;  // a clock set before 1970 still gives ids that increase
  return static_cast<FSEventStreamEventId>(now.tv_sec) * 1000000000u +
         static_cast<FSEventStreamEventId>(now.tv_nsec);
}

}  // namespace

FSEventStreamEventId next_event_id() { return next_event_ids(1); }

FSEventStreamEventId next_event_ids(FSEventStreamEventId count) {
  const FSEventStreamEventId now = clock_now();
  FSEventStreamEventId last = s_last.load(std::memory_order_relaxed);
  // More than one id per nanosecond, or a clock set back: count on from the last.
  FSEventStreamEventId first;
  do {
    first = std::max(last + 1, now);
  } while (!s_last.compare_exchange_weak(last, first + count - 1, std::memory_order_relaxed));
  return first;
}

FSEventStreamEventId current_event_id() {
  return std::max(s_last.load(std::memory_order_relaxed), clock_now() - 1);
}

}  // namespace platform::fsevents

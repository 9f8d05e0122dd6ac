// Event ids: 64-bit, taken from the real-time clock in nanoseconds and kept
// above the last one handed out, so that they increase across restarts of
// the service and of the machine (the last one is persisted) and compare
// with ids taken at the same moment by any other process of the system.
#pragma once

#include <cstdint>

namespace service {

// Nanoseconds since the epoch, on the real-time clock.
std::int64_t realtime_ns();

// The id after `last`: now on the clock, or `last` + 1 when the clock is
// behind it (stepped back, or many ids within one nanosecond).
std::uint64_t next_event_id(std::uint64_t last);

// The least id that a change at or after `time_ns` can be given: ids are
// never below the clock. What a client may be told without learning of
// changes it may not see is worked out from this.
std::uint64_t event_id_at(std::int64_t time_ns);

}  // namespace service

// Event ids: the real-time clock in microseconds since the epoch, kept
// above the last one handed out, so that they increase across restarts of
// the service and of the machine (the last one is persisted) and compare
// with ids taken at the same moment by any other process of the system,
// which draw theirs the same way. Below 2^53, exact as a double, until the
// year 2255. A journal numbered in nanoseconds, as before, is moved aside
// for a new history (journal_schema.cpp).
#pragma once

#include <cstdint>

namespace service {

// Nanoseconds since the epoch, on the real-time clock.
std::int64_t realtime_ns();

// The id after `last`: now on the clock, or `last` + 1 when the clock is
// behind it (stepped back, or many ids within one microsecond).
std::uint64_t next_event_id(std::uint64_t last);

// The least id that a change at or after `time_ns` can be given: ids are
// never below the clock. What a client may be told without learning of
// changes it may not see is worked out from this.
std::uint64_t event_id_at(std::int64_t time_ns);

// Above any id of this scheme for centuries: a journal whose ids reach it
// was numbered in nanoseconds.
inline constexpr std::uint64_t kMaxEventId = std::uint64_t{1} << 53;

}  // namespace service

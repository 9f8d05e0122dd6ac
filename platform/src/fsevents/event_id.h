// Event ids: nanoseconds of the wall clock since the Unix epoch, made
// strictly increasing within the process. Every process on the system (and
// the journal, which keeps its high-water mark across restarts) draws from
// the same clock, so ids of different streams and processes compare as the
// moments of their changes do.
#pragma once

#include <platform/FSEvents.h>

namespace platform::fsevents {

// A fresh id, greater than every id this process gave before (never 0).
FSEventStreamEventId next_event_id();
// The first of `count` (at least 1) consecutive fresh ids, all greater than
// every id this process gave before.
FSEventStreamEventId next_event_ids(FSEventStreamEventId count);
// Less than every id given from now on, by any process whose clock is this
// one; not less than any id this process has given.
FSEventStreamEventId current_event_id();

}  // namespace platform::fsevents

// Event ids: microseconds of the wall clock since the Unix epoch, made
// strictly increasing across every process of the user (a counter shared
// through a file of the user's own, /dev/shm/dirsentry-event-ids.<uid>),
// and within the process alone when that file cannot be had. Ids stay below
// 2^53, exact as a double, until the year 2255. Ids of other users'
// processes and of the journal, drawn the same way from the same clock,
// compare as the moments of their changes do.
#pragma once

#include <platform/FSEvents.h>

namespace platform::fsevents {

// A fresh id, greater than every id this process (and, with the shared
// counter, the user's) gave before (never 0).
FSEventStreamEventId next_event_id();
// The first of `count` (at least 1) consecutive fresh ids.
FSEventStreamEventId next_event_ids(FSEventStreamEventId count);
// Less than every id given from now on, by any process whose clock is this
// one; not less than any id this process has given.
FSEventStreamEventId current_event_id();

}  // namespace platform::fsevents

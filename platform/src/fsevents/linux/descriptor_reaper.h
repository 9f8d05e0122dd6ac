// Closing inotify instances off the caller's thread: the kernel waits for a
// grace period before it lets go of one (milliseconds), which stopping a
// stream should not cost the run loop's thread.
#pragma once

namespace platform::fsevents {

// Closes `fd` soon, on a thread of its own (at once if none can be started).
void close_soon(int fd);

// A new inotify instance, or -1 with errno set. Instances of streams just
// released count against the per-user limit until the kernel has let them go
// (after this reaper's close and a grace period), so EMFILE is retried for a
// moment before it is believed.
int new_inotify_instance();

}  // namespace platform::fsevents

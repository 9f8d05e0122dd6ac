// Closing inotify instances off the caller's thread: the kernel waits for a
// grace period before it lets go of one (milliseconds), which stopping a
// stream should not cost the run loop's thread.
#pragma once

namespace platform::fsevents {

// Closes `fd` soon, on a thread of its own (at once if none can be started).
void close_soon(int fd);

}  // namespace platform::fsevents

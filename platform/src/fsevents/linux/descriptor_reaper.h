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
// moment while this process has released some lately, and believed at once
// otherwise: streams started at the limit do not each wait.
int new_inotify_instance();

// Calls `make` (which gives a descriptor, or -1 with errno) again for a
// moment while it fails with EMFILE and this process has released
// descriptors lately; -1 with errno set when it still fails.
int retry_while_releasing(int (*make)(void *), void *context);

// Says once per process, on stderr, that the per-user limit on `what` was
// reached (the kernel's setting `system_setting`, or the user namespace's
// `namespace_setting` where that is lower: user_limit.h), its value, what
// streams do instead, and how to raise it.
void warn_limit_once(const char *what, const char *system_setting, const char *namespace_setting,
                     const char *instead);

}  // namespace platform::fsevents

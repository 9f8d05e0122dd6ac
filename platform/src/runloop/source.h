// Internal: how the platform's own event sources attach to a run loop.
// A source is signalled from any thread; the loop performs it on its own
// thread, and only while it runs in a mode the source is scheduled in.
#pragma once

#include <platform/CoreFoundation.h>

#include <span>

namespace platform {

// The names of kCFRunLoopDefaultMode and kCFRunLoopCommonModes.
inline constexpr const char *kDefaultModeName = "kCFRunLoopDefaultMode";
inline constexpr const char *kCommonModesName = "kCFRunLoopCommonModes";

class RunLoopSource {
 public:
  virtual ~RunLoopSource() = default;
  // Runs on the loop's thread. Signals that arrive while it runs make it run
  // once more afterwards; several signals before it runs make one call.
  virtual void perform() = 0;
  // Runs on the loop's thread, in whatever mode it runs, when descriptors
  // added for this source are readable: `ready` names those the loop's wait
  // found so, each once (others may have become readable since).
  virtual void descriptor_ready(std::span<const int>) {}
  // Around each perform() and descriptor_ready(): a source whose hold()
  // fails is not called, and unhold() follows every call. A source that
  // counts references keeps itself alive through the call this way, so that
  // it may be detached without waiting.
  virtual bool hold() { return true; }
  virtual void unhold() {}
};

// Thread-safe. A source may be scheduled in several modes.
void runloop_add_source(CFRunLoopRef loop, RunLoopSource *source, CFStringRef mode);
// After this returns on the loop's thread, perform() is not called again; from
// another thread it also waits for a perform() under way to end.
void runloop_remove_source(CFRunLoopRef loop, RunLoopSource *source);
// The same, but never waiting: a perform() under way goes on (its hold()
// keeping the source), and none follows.
void runloop_detach_source(CFRunLoopRef loop, RunLoopSource *source);
// Thread-safe; marks the source pending and wakes the loop.
void runloop_signal(CFRunLoopRef loop, RunLoopSource *source);
// Thread-safe. Lets the loop read `fd` for an added `source`: while the loop
// waits, the kernel wakes it rather than a later exclusive waiter on `fd`,
// so the first change of a quiet spell costs one wake-up, not two; while it
// is busy, the wake-up goes on to the next waiter. A source removes its
// descriptors before it is removed. False if the loop cannot take it.
bool runloop_add_descriptor(CFRunLoopRef loop, RunLoopSource *source, int fd);
void runloop_remove_descriptor(CFRunLoopRef loop, int fd);

}  // namespace platform

// Internal: the run-loop objects clients make (sources of version 0,
// timers, descriptor sources). Each is a platform object whose `performer`
// is what the run loop holds; the loop keeps a reference to the object while
// it is added there.
#pragma once

#include <platform/CoreFoundation.h>

#include <mutex>
#include <vector>

#include "cf/object.h"
#include "source.h"

namespace platform {

// Where an object is added: the loops, for signals, invalidation and the
// reference each loop holds. Thread-safe.
class Placements {
 public:
  // True when `loop` is new to the object (take a reference for it).
  bool add(CFRunLoopRef loop);
  // True when `loop` held the object (drop its reference).
  bool remove(CFRunLoopRef loop);
  std::vector<CFRunLoopRef> loops() const;

 private:
  mutable std::mutex mutex_;
  std::vector<CFRunLoopRef> loops_;
};

// Adds `source` for `object` (one reference per loop) in `mode`; with
// `descriptor` >= 0 also lends the loop that descriptor, once per loop.
// False when the loop cannot take the descriptor.
bool place(CFTypeRef object, Placements &placements, RunLoopSource &source, CFRunLoopRef loop,
           CFStringRef mode, int descriptor);
// Removes it from `mode` of `loop` (null: from every mode of every loop).
void unplace(CFTypeRef object, Placements &placements, RunLoopSource &source, CFRunLoopRef loop,
             CFStringRef mode, int descriptor);

}  // namespace platform

struct cf_file_descriptor;

struct cf_runloop_source {
  struct Performer final : platform::RunLoopSource {
    void perform() override;
    void descriptor_ready(std::span<const int> ready) override;
    // The object lives through each call, which may remove or invalidate it
    // and so drop what would be its last reference.
    bool hold() override {
      CFRetain(owner);
      return true;
    }
    void unhold() override { CFRelease(owner); }
    cf_runloop_source *owner;
  };

  platform::cf::Header header;
  CFRunLoopSourceContext context;  // version 0; unused for a descriptor's source
  cf_file_descriptor *descriptor;  // the descriptor this source serves, or null
  Performer performer;
  platform::Placements placements;
  std::atomic<bool> valid;
};

struct cf_runloop_timer {
  struct Performer final : platform::RunLoopSource {
    void perform() override;
    void descriptor_ready(std::span<const int> ready) override;
    // The object lives through each call, which may remove or invalidate it
    // and so drop what would be its last reference.
    bool hold() override {
      CFRetain(owner);
      return true;
    }
    void unhold() override { CFRelease(owner); }
    cf_runloop_timer *owner;
  };

  platform::cf::Header header;
  CFRunLoopTimerCallBack callout;
  CFRunLoopTimerContext context;
  CFTimeInterval interval;
  int timer_fd;  // CLOCK_REALTIME, absolute: fire dates are wall-clock times
  Performer performer;
  platform::Placements placements;
  std::atomic<bool> valid;
};

struct cf_file_descriptor {
  platform::cf::Header header;
  int fd;
  bool close_on_invalidate;
  CFFileDescriptorCallBack callout;
  CFFileDescriptorContext context;
  // The client's descriptor sits in this epoll with the enabled callbacks'
  // events; the run loop waits on this one.
  int poll_fd;
  std::mutex mutex;
  CFOptionFlags enabled;      // under mutex
  CFOptionFlags fired;        // under mutex: what the next perform reports
  cf_runloop_source *source;  // made on first ask, owned
  std::atomic<bool> valid;
};

namespace platform {

// The source of a descriptor object, not yet added anywhere; null when memory is short.
cf_runloop_source *make_descriptor_source(cf_file_descriptor *descriptor);
// A descriptor's source was performed, or its descriptor is ready.
void file_descriptor_perform(cf_file_descriptor *descriptor);
void file_descriptor_ready(cf_file_descriptor *descriptor);

}  // namespace platform

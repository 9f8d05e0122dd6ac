// Internal: one thread's run loop. Other threads reach it only to signal
// sources, add or remove them, stop it or wake it.
#pragma once

#include <platform/CoreFoundation.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cf/object.h"
#include "source.h"

struct cf_runloop {
 public:
  // Null when the wake-up descriptor cannot be made.
  static std::unique_ptr<cf_runloop> create();
  ~cf_runloop();
  cf_runloop(const cf_runloop &) = delete;
  cf_runloop &operator=(const cf_runloop &) = delete;

  // Only on the owning thread.
  CFRunLoopRunResult run(std::string_view mode, CFTimeInterval seconds,
                         bool return_after_source_handled);

  // From any thread.
  void add_source(platform::RunLoopSource *source, std::string_view mode);
  // `wait`: from another thread, until a perform() under way ends.
  void remove_source(platform::RunLoopSource *source, bool wait = true);
  // Takes the source out of one mode; true when that was its last, and it
  // has been removed as by remove_source.
  bool remove_source_mode(platform::RunLoopSource *source, std::string_view mode, bool wait = true);
  bool contains(platform::RunLoopSource *source, std::string_view mode);
  void signal(platform::RunLoopSource *source);
  // `exclusive`: first in line for the descriptor's wake-ups (not for an epoll's).
  bool add_descriptor(platform::RunLoopSource *source, int fd, bool exclusive = true);
  void remove_descriptor(int fd);
  // Also from a signal handler: touches only atomics and the descriptor.
  void stop();
  void wake();

  platform::cf::Header header;

 private:
  struct Entry {
    platform::RunLoopSource *source;
    // Names the entry to epoll, beside the descriptor: unlike the pointer,
    // not given again until 2^32 entries later.
    uint32_t id;
    std::vector<std::string> modes;
    bool pending = false;
    bool performing = false;
    int serving = 0;                   // descriptor_ready() calls under way
    bool removed = false;              // never performed again
    bool erase_after_perform = false;  // removed by its own thread during a perform
    uint64_t performed_in_pass = 0;

    bool scheduled_in(std::string_view mode) const;
    // Pending, and to be performed when the loop runs in `mode`.
    bool due_in(std::string_view mode) const {
      return pending && !performing && !removed && scheduled_in(mode);
    }
  };

  cf_runloop(int epoll_fd, int wake_fd);
  Entry *find_live(platform::RunLoopSource *source);
  uint32_t take_id();  // under mutex_
  void erase(Entry *entry);
  bool has_sources(std::string_view mode);
  // Performs each source pending in `mode` at most once; true if any ran.
  bool perform_pending(std::string_view mode);
  // Performs a pending entry, under `lock` and letting go of it meanwhile;
  // false when its source's hold() failed. The entry may be gone after.
  bool perform_locked(std::unique_lock<std::mutex> &lock, Entry *entry);
  // Sleeps until woken, a descriptor is ready or `timeout_ns` (negative: no
  // limit) passes; serves the ready descriptors, the loop running in `mode`.
  // True when a source was performed meanwhile.
  bool wait(std::string_view mode, int64_t timeout_ns);
  // True when what the descriptors' source read was performed at once.
  bool serve_descriptors(uint32_t id, std::span<const int> ready, std::string_view mode);

  const int epoll_fd_, wake_fd_;
  const std::thread::id owner_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> wake_requested_{false};
  // Other threads' stops and signals still writing their wake-up: a stop may
  // end the loop's thread, and with it the loop, before its write is done.
  std::atomic<int> visitors_{0};
  uint64_t next_pass_ = 0;  // owning thread only
  uint32_t next_id_ = 0;    // under mutex_

  std::mutex mutex_;
  std::condition_variable perform_ended_;
  std::vector<std::unique_ptr<Entry>> entries_;
  // The same entries found without a scan, which a thousand sources make
  // cost: those not removed by their source, and all by their id.
  std::unordered_map<platform::RunLoopSource *, Entry *> live_;
  std::unordered_map<uint32_t, Entry *> by_id_;
};

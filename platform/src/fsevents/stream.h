// An event stream: its roots and their backends, the coalescing of their
// reports, and delivery on the run loop it is scheduled on.
//
// Reports arrive on the service thread and gather in `gathering_`
// (gathering.h); when the coalescer says they are due they are handed to
// `delivery_` (delivery.h), which holds them in its outbox and signals the
// run loop or the queue (stream_reading.cpp). perform(), on the run loop's
// thread, takes them and calls the client (stream_delivery.cpp,
// stream_callback.cpp). A run loop that does not run lets the outbox grow,
// one entry per folder, up to the pending cap.
//
// When a quiet spell's first change goes out at once (NoDefer, or latency
// zero), the run loop's thread reads that change itself, woken by the kernel
// ahead of the service, and delivers it without a hop between threads. Once
// changes come closer together than the latency, the service takes the
// reads back, batching them, until the stream is quiet again.
#pragma once

#include <platform/FSEvents.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "change_set.h"
#include "delivery.h"
#include "gathering.h"
#include "history_replay.h"
#include "item_history.h"
#include "runloop/source.h"
#include "service.h"
#include "unwatched_count.h"

namespace platform::fsevents {

// Streams created and not yet released.
std::atomic<long> &live_streams();
// Entries a stream's pending set may hold before it collapses.
std::atomic<long> &pending_cap();
// How long a stream's start waits for its trees to be watched, in seconds.
constexpr double kDefaultStartWait = 5.0;
std::atomic<double> &start_wait();

}  // namespace platform::fsevents

struct fs_event_stream final : platform::RunLoopSource, platform::fsevents::ServiceClient {
  // `roots`: absolute, lexically clean paths.
  fs_event_stream(FSEventStreamCallback callback, const FSEventStreamContext *context,
                  std::vector<std::string> roots, CFTimeInterval latency,
                  FSEventStreamCreateFlags flags);
  ~fs_event_stream() override;

  void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // False once the last reference is being dropped.
  bool try_retain();
  void release();

  void schedule(CFRunLoopRef loop, CFStringRef mode);
  // Absolute, lexically clean folders to leave out; false once started.
  bool set_exclusions(std::vector<std::string> paths);
  bool start();
  // After a start: until the trees are watched, the stream is stopped, or
  // the start wait has passed. No lock is held meanwhile, so that the crawl
  // window's callbacks and a stop from another thread go ahead.
  void wait_until_watched();
  void stop();
  void invalidate();

  FSEventStreamCreateFlags create_flags() const { return flags_; }

  // The rest of the client interface (stream_client_api.cpp).
  void set_since(FSEventStreamEventId since);
  // Event paths are given relative to `mount_point`, the root of `device`.
  void set_device(dev_t device, std::string mount_point);
  void unschedule(CFRunLoopRef loop, CFStringRef mode);
  bool set_queue(dispatch_queue_t queue);
  FSEventStreamEventId flush_async();
  void flush_sync();
  FSEventStreamEventId latest_event_id() const { return latest_id_.load(); }
  dev_t device() const { return device_; }
  std::vector<std::string> watched_paths() const;
  std::string description();
  // Before start: whether the roots' trees are watched or the roots alone.
  bool set_reach(platform::fsevents::Reach reach);
  // File-level streams, before start: each event's flags are its changes
  // in this delivery alone, not over the item's recent history.
  bool set_flags_per_delivery(bool per_delivery);
  // Folders with these names are left out wherever they lie; before start.
  bool set_excluded_names(std::vector<std::string> names);
  long unwatched_folders(PlatformUnwatchedCause cause) const { return unwatched_.count(cause); }
  const char *backend_name();
  long watched_folders();
  bool is_ready();

  void perform() override;
  void descriptor_ready(std::span<const int> ready) override;
  bool hold() override { return try_retain(); }
  void unhold() override { release(); }
  std::vector<int> descriptors() const override { return descriptors_; }
  std::size_t read_events() override;
  bool crawl(std::size_t budget) override;
  Clock::time_point flush(Clock::time_point now) override;
  bool hand_back(Clock::time_point now) override;
  void mounts_changed(const std::vector<std::string> &mounted,
                      const std::vector<std::string> &unmounted) override;

 private:
  class RootSink;
  struct Root;

  // Making, starting and stopping (stream.cpp).
  // Under work_mutex_: a backend for every root, started; false, with none
  // left, when one cannot start.
  bool start_backends_locked();
  std::vector<std::string> root_paths() const;
  // The flags a change reports as its own (kFSEventStreamCreateFlagMarkSelf).
  FSEventStreamEventFlags own_flags(bool by_this_process) const;

  // Reading the kernel and handing due batches over (stream_reading.cpp),
  // all under work_mutex_.
  Clock::time_point flush_locked(Clock::time_point now);
  // From when on the run loop's thread should read again: no change due and
  // no record read for longer than the latency.
  Clock::time_point quiet_from() const;
  // From when on the service gives the reads back: no batch gathered, and the
  // reads sparse (see stream_reading.cpp).
  Clock::time_point hand_back_from() const;
  // Reads closer together than this make one spell of busy reads.
  Clock::duration busy_reads() const;
  void note_read(Clock::time_point now);
  void arm();
  void disarm();
  // Reads what the kernel holds for every root now; true when the service
  // has crawling to do.
  bool read_all_locked();

  // The client's callback (stream_callback.cpp).
  void deliver(std::vector<platform::fsevents::ChangeEvent> &batch);
  // With kFSEventStreamCreateFlagUseExtendedData: dictionaries of path and inode.
  CFArrayRef extended_data(std::vector<platform::fsevents::ChangeEvent> &batch);

  // Replay (stream_replay.cpp): live changes are held while the history is
  // fetched on a thread of its own, then go after it and its history-done.
  void begin_replay(std::uint64_t round, std::vector<platform::fsevents::ReplayRoot> roots);
  void history_arrived(std::uint64_t round, platform::fsevents::ReplayedHistory history);
  // Cuts the fetching threads' way to the stream, once a hand-over under way is done.
  void end_replays();

  std::atomic<long> refs_{1};
  const FSEventStreamCallback callback_;
  FSEventStreamContext context_;
  const FSEventStreamCreateFlags flags_;
  platform::fsevents::Reach reach_ = platform::fsevents::Reach::tree;  // fixed from start on
  std::vector<std::unique_ptr<Root>> roots_;
  platform::fsevents::UnwatchedCount unwatched_;
  std::vector<std::string> exclusions_;
  std::vector<std::string> excluded_names_;

  // Never held across a callback, so that stop(), invalidate() and release()
  // from another thread go through while one runs, whatever locks it waits
  // for: a callback is under way from the moment perform() finds the stream
  // started, and none starts once stop() has cleared started_.
  std::recursive_mutex lifecycle_;
  // Held across a callback, by perform() alone: one callback at a time, also
  // on a concurrent queue; recursive for a FlushSync inside the callback.
  std::recursive_mutex callback_mutex_;
  // Under callback_mutex_: file-level streams' accumulated flags.
  std::optional<platform::fsevents::ItemHistory> history_;
  std::atomic<bool> per_delivery_{false};  // set before start
  bool started_ = false;

  std::mutex backends_mutex_;  // backends_ against the introspection calls
  std::mutex watched_mutex_;
  std::condition_variable watched_;  // a crawl has ended
  std::vector<platform::fsevents::Backend *> backends_;
  const char *backend_name_ = nullptr;

  // What is due for the client, and where it goes.
  platform::fsevents::Delivery delivery_;

  // The backends and what they report, against the service thread and the
  // run loop's thread reading at once.
  std::mutex work_mutex_;
  // Threads waiting for work_mutex_ other than the service's, which gives
  // way to them between crawl steps.
  std::atomic<int> work_waiting_{0};
  std::unique_lock<std::mutex> lock_work();
  bool reading_ = false;    // started: the backends are there to read
  bool fast_path_ = false;  // quiet spells' first reads go to the run loop
  bool armed_ = false;      // the run loop has the descriptors now
  CFRunLoopRef reader_loop_ = nullptr;
  Clock::time_point last_read_{};    // the descriptors last found readable
  Clock::time_point reads_began_{};  // the first read of last_read_'s spell
  std::vector<int> descriptors_;     // fixed while the service has the stream
  platform::fsevents::Gathering gathering_;
  const Clock::duration start_wait_;  // as start_wait() was at create
  FSEventStreamEventId since_ = kFSEventStreamEventIdSinceNow;
  bool replaying_ = false;          // live changes held until the history is in
  std::uint64_t replay_round_ = 0;  // which start a fetched history belongs to
  // How a fetching thread reaches the stream. It holds no reference, which
  // would make its end the last release: the client's context released on
  // that thread, after the client let go and while the fetch may still wait.
  struct ReplayLink;
  std::shared_ptr<ReplayLink> replay_link_;

  std::atomic<FSEventStreamEventId> latest_id_{kFSEventStreamEventIdSinceNow};
  dev_t device_ = 0;
  std::string device_root_;  // the mount point that event paths are relative to
};

// Where a stream's due events go and how that end learns of them: the run
// loop the stream is scheduled on, or a dispatch queue instead; the outbox
// that holds the events until a perform takes them; and the count of
// performs that a FlushSync from another thread waits on. Thread-safe: one
// lock covers all of it, and is held by no callback.
#pragma once

#include <platform/FSEvents.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "gathering.h"
#include "history_replay.h"
#include "outbox.h"
#include "runloop/source.h"

namespace platform::fsevents {

class Delivery {
 public:
  // `source` is the stream: what the run loop or the queue performs, held
  // (hold()) for as long as a queued perform waits.
  // `roots`, `cap`, `file_level`: the outbox's (outbox.h).
  Delivery(RunLoopSource &source, const std::vector<std::string> &roots, std::size_t cap,
           bool file_level)
      : source_(source), outbox_(roots, cap, file_level) {}

  // A stream serves one run loop, or one queue: false otherwise, or once
  // invalidated. Events waiting already are signalled to the loop.
  bool schedule(CFRunLoopRef loop, CFStringRef mode);
  // Takes the stream out of `loop`'s `mode`; true when that was its last
  // mode there, and the stream delivers nowhere now.
  bool unschedule(CFRunLoopRef loop, CFStringRef mode);
  bool set_queue(dispatch_queue_t queue);
  // Scheduled somewhere and not invalidated; `loop` is the run loop, null
  // for a queue.
  bool startable(CFRunLoopRef &loop);
  // Started: a hand-over signals the loop or the queue.
  void set_live(bool live);
  // Delivers nowhere from now on; a perform under way is not waited for.
  void invalidate();
  bool invalidated();
  // "made", "scheduled", "started" or "invalidated".
  const char *state();

  // What `gathering` holds goes in after what waits already; then the signal.
  void hand_over(Gathering &gathering);
  // The same after a replay's history, which goes first.
  void hand_over_history(ReplayedHistory &history, Gathering &gathering);
  // The same, everything made due at once (a flush): returns the highest id
  // due, or `last` when that is higher or nothing is.
  FSEventStreamEventId hand_over_flushed(Gathering &gathering, FSEventStreamEventId last);
  // For a perform: what to deliver now.
  std::vector<ChangeEvent> take();
  // A perform ended.
  void performed();
  // The stream stopped: what waited goes, and a FlushSync waiting ends.
  void clear();
  // FlushSync's second half: what a flush made due is delivered before this
  // returns, by the queue, by this thread when it runs the loop, or else by
  // the loop's next perform, waited for.
  void deliver_flushed();

 private:
  // Under mutex_: the run loop or the queue is to perform.
  void signal_locked();
  static void perform_on_queue(void *delivery);

  RunLoopSource &source_;
  std::mutex mutex_;
  Outbox outbox_;
  CFRunLoopRef loop_ = nullptr;
  dispatch_queue_t queue_ = nullptr;
  std::atomic<bool> queued_{false};  // a perform is queued and has not begun
  bool live_ = false;
  bool invalidated_ = false;
  std::uint64_t performs_ = 0;         // performs ended
  std::condition_variable delivered_;  // for FlushSync
};

}  // namespace platform::fsevents

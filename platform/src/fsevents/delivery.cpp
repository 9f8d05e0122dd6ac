#include "delivery.h"

#include "../cf/string.h"
#include "runloop/loop.h"

namespace platform::fsevents {

bool Delivery::schedule(CFRunLoopRef loop, CFStringRef mode) {
  bool signal;
  {
    std::lock_guard lock(mutex_);
    if (invalidated_ || !loop || queue_ || (loop_ && loop_ != loop)) return false;
    loop_ = loop;
    signal = !outbox_.empty();
  }
  runloop_add_source(loop, &source_, mode);
  if (signal) runloop_signal(loop, &source_);
  return true;
}

bool Delivery::unschedule(CFRunLoopRef loop, CFStringRef mode) {
  {
    std::lock_guard lock(mutex_);
    if (loop_ != loop) return false;
  }
  // Not waiting for a callback under way, as invalidate() does not.
  if (!loop->remove_source_mode(&source_, cf::view(mode), false)) return false;
  std::lock_guard lock(mutex_);
  loop_ = nullptr;
  return true;
}

bool Delivery::set_queue(dispatch_queue_t queue) {
  std::lock_guard lock(mutex_);
  if (invalidated_ || loop_) return false;
  if (queue) dispatch_retain(queue);
  if (queue_) dispatch_release(queue_);
  queue_ = queue;
  if (queue_ && live_ && !outbox_.empty()) signal_locked();
  return true;
}

bool Delivery::startable(CFRunLoopRef &loop) {
  std::lock_guard lock(mutex_);
  loop = loop_;
  return !invalidated_ && (loop_ || queue_);
}

void Delivery::set_live(bool live) {
  std::lock_guard lock(mutex_);
  live_ = live;
}

void Delivery::invalidate() {
  CFRunLoopRef loop;
  {
    std::lock_guard lock(mutex_);
    invalidated_ = true;
    loop = loop_;
    loop_ = nullptr;
    if (queue_) dispatch_release(queue_);
    queue_ = nullptr;
  }
  // Not waiting for a perform under way, which keeps the stream alive itself.
  if (loop) runloop_detach_source(loop, &source_);
}

bool Delivery::invalidated() {
  std::lock_guard lock(mutex_);
  return invalidated_;
}

const char *Delivery::state() {
  std::lock_guard lock(mutex_);
  return invalidated_        ? "invalidated"
         : live_             ? "started"
         : (loop_ || queue_) ? "scheduled"
                             : "made";
}

void Delivery::hand_over(Gathering &gathering) {
  std::lock_guard lock(mutex_);
  outbox_.take_from(gathering);
  // Signalled under the lock, so that no signal follows invalidate().
  if (live_) signal_locked();
}

void Delivery::hand_over_history(ReplayedHistory &history, Gathering &gathering) {
  std::lock_guard lock(mutex_);
  outbox_.take_history(history, gathering);
  if (live_) signal_locked();
}

FSEventStreamEventId Delivery::hand_over_flushed(Gathering &gathering, FSEventStreamEventId last) {
  std::lock_guard lock(mutex_);
  outbox_.take_from(gathering);
  // Made due now, so that their ids are known.
  last = outbox_.make_due(last);
  if (outbox_.has_flushed() && live_) signal_locked();
  return last;
}

std::vector<ChangeEvent> Delivery::take() {
  std::lock_guard lock(mutex_);
  return outbox_.take();
}

void Delivery::performed() {
  std::lock_guard lock(mutex_);
  ++performs_;
  delivered_.notify_all();
}

void Delivery::clear() {
  std::lock_guard lock(mutex_);
  outbox_.clear();
  delivered_.notify_all();
}

void Delivery::signal_locked() {
  if (queue_) {
    // One perform queued at a time; a signal while it runs queues the next.
    // No hold can be taken once the stream's last reference is gone:
    // nothing is owed then.
    if (!queued_.exchange(true)) {
      if (source_.hold())
        dispatch_async_f(queue_, this, perform_on_queue);
      else
        queued_.store(false);
    }
  } else if (loop_) {
    runloop_signal(loop_, &source_);
  }
}

void Delivery::perform_on_queue(void *delivery) {
  auto *self = static_cast<Delivery *>(delivery);
  RunLoopSource &source = self->source_;
  self->queued_.store(false);
  source.perform();
  source.unhold();  // may end the stream, and this with it
}

void Delivery::deliver_flushed() {
  CFRunLoopRef loop;
  dispatch_queue_t queue;
  std::uint64_t performs;
  {
    std::lock_guard lock(mutex_);
    if (!outbox_.has_flushed() || !live_) return;
    loop = loop_;
    queue = queue_;
    performs = performs_;
    if (queue) dispatch_retain(queue);
  }
  if (queue) {
    // After what is queued already; at once from the queue's own thread.
    dispatch_sync_f(queue, &source_,
                    [](void *source) { static_cast<RunLoopSource *>(source)->perform(); });
    dispatch_release(queue);
    return;
  }
  if (loop && loop == CFRunLoopGetCurrent()) {
    source_.perform();
    return;
  }
  // Another thread's loop delivers them; its next perform takes them.
  std::unique_lock lock(mutex_);
  delivered_.wait(lock,
                  [&] { return !live_ || (!outbox_.has_flushed() && performs_ != performs); });
}

}  // namespace platform::fsevents

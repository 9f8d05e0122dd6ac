// A stream's delivery: where it goes (a run loop, or a dispatch queue
// instead), the signal that due events are there, the perform that takes
// them to the callback, and the flushes that make everything due at once.
#include "../cf/string.h"
#include "runloop/loop.h"
#include "stream.h"

using namespace platform::fsevents;

void fs_event_stream::schedule(CFRunLoopRef loop, CFStringRef mode) {
  bool signal;
  {
    std::lock_guard lock(outbox_mutex_);
    // A stream serves one run loop.
    if (invalidated_ || !loop || queue_ || (loop_ && loop_ != loop)) return;
    loop_ = loop;
    signal = !outbox_.empty();
  }
  platform::runloop_add_source(loop, this, mode);
  if (signal) platform::runloop_signal(loop, this);
}

void fs_event_stream::perform() {
  // The caller holds a reference: the run loop through hold(), the queue and
  // FlushSync their own.
  std::lock_guard calling(callback_mutex_);
  std::vector<ChangeEvent> batch;
  {
    std::lock_guard lock(delivery_);
    if (!started_) return;
    std::lock_guard box(outbox_mutex_);
    batch = outbox_.take();
  }
  if (!batch.empty()) deliver(batch);
  std::lock_guard box(outbox_mutex_);
  ++performs_;
  delivered_.notify_all();
}

void fs_event_stream::signal_delivery_locked() {
  if (queue_) {
    // One perform queued at a time; a signal while it runs queues the next.
    // No reference can be taken once the last is gone: nothing is owed then.
    if (!queued_.exchange(true)) {
      if (try_retain())
        dispatch_async_f(queue_, this, perform_on_queue);
      else
        queued_.store(false);
    }
  } else if (loop_) {
    platform::runloop_signal(loop_, this);
  }
}

void fs_event_stream::perform_on_queue(void *stream) {
  auto *self = static_cast<fs_event_stream *>(stream);
  self->queued_.store(false);
  self->perform();
  self->release();
}

void fs_event_stream::unschedule(CFRunLoopRef loop, CFStringRef mode) {
  if (!loop || !mode) return;
  {
    std::lock_guard box(outbox_mutex_);
    if (loop_ != loop) return;
  }
  // Not waiting for a callback under way, as invalidate() does not.
  if (!loop->remove_source_mode(this, platform::cf::view(mode), false)) return;
  {
    // The loop no longer reads for the stream: the service reads everything.
    std::lock_guard work(work_mutex_);
    disarm();
    fast_path_ = false;
  }
  std::lock_guard box(outbox_mutex_);
  loop_ = nullptr;
}

bool fs_event_stream::set_queue(dispatch_queue_t queue) {
  std::lock_guard box(outbox_mutex_);
  if (invalidated_ || loop_) return false;
  if (queue) dispatch_retain(queue);
  if (queue_) dispatch_release(queue_);
  queue_ = queue;
  if (queue_ && live_ && !outbox_.empty()) signal_delivery_locked();
  return true;
}

FSEventStreamEventId fs_event_stream::flush_async() {
  bool wake_service = false;
  FSEventStreamEventId last = latest_id_.load();
  {
    std::lock_guard work(work_mutex_);
    if (!reading_) return last;
    wake_service = read_all_locked();
    std::lock_guard box(outbox_mutex_);
    outbox_.take_from(gathering_);
    // Made due now, so that their ids are known.
    last = outbox_.make_due(last);
    if (gathering_.coalescer().pending()) gathering_.handed_over(Clock::now());
    if (outbox_.has_flushed() && live_) signal_delivery_locked();
  }
  if (wake_service) service_wake();
  return last;
}

void fs_event_stream::flush_sync() {
  flush_async();
  CFRunLoopRef loop;
  dispatch_queue_t queue;
  std::uint64_t performs;
  {
    std::lock_guard box(outbox_mutex_);
    if (!outbox_.has_flushed() || !live_) return;
    loop = loop_;
    queue = queue_;
    performs = performs_;
    if (queue) dispatch_retain(queue);
  }
  if (queue) {
    // After what is queued already; at once from the queue's own thread.
    dispatch_sync_f(queue, this,
                    [](void *stream) { static_cast<fs_event_stream *>(stream)->perform(); });
    dispatch_release(queue);
    return;
  }
  if (loop && loop == CFRunLoopGetCurrent()) {
    perform();
    return;
  }
  // Another thread's loop delivers them; its next perform takes them.
  std::unique_lock box(outbox_mutex_);
  delivered_.wait(box, [&] { return !live_ || (!outbox_.has_flushed() && performs_ != performs); });
}

// A stream's side of its delivery (delivery.h): scheduling on a run loop or
// a queue, the perform that takes due events to the callback, and the
// flushes that make everything due at once.
#include "stream.h"

using namespace platform::fsevents;

void fs_event_stream::schedule(CFRunLoopRef loop, CFStringRef mode) {
  delivery_.schedule(loop, mode);
}

void fs_event_stream::perform() {
  // The caller holds a reference: the run loop through hold(), the queue and
  // FlushSync their own.
  std::lock_guard calling(callback_mutex_);
  std::vector<ChangeEvent> batch;
  {
    std::lock_guard lock(lifecycle_);
    if (!started_) return;
    batch = delivery_.take();
  }
  if (!batch.empty()) deliver(batch);
  delivery_.performed();
}

void fs_event_stream::unschedule(CFRunLoopRef loop, CFStringRef mode) {
  if (!loop || !mode || !delivery_.unschedule(loop, mode)) return;
  // The loop no longer reads for the stream: the service reads everything.
  const std::unique_lock work = lock_work();
  disarm();
  fast_path_ = false;
}

bool fs_event_stream::set_queue(dispatch_queue_t queue) { return delivery_.set_queue(queue); }

FSEventStreamEventId fs_event_stream::flush_async() {
  bool wake_service = false;
  FSEventStreamEventId last = latest_id_.load();
  {
    const std::unique_lock work = lock_work();
    if (!reading_) return last;
    wake_service = read_all_locked();
    last = delivery_.hand_over_flushed(gathering_, last);
    if (gathering_.coalescer().pending()) gathering_.handed_over(Clock::now());
  }
  if (wake_service) service_wake(*this);
  return last;
}

void fs_event_stream::flush_sync() {
  flush_async();
  delivery_.deliver_flushed();
}

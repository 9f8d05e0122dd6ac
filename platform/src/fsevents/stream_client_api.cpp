// The stream's side of the calls beyond making, scheduling, starting and
// stopping it: dispatch queues, flushes, ids, devices, extended data and
// descriptions.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>

#include "../cf/string.h"
#include "runloop/loop.h"
#include "stream.h"

using namespace platform::fsevents;

bool fs_event_stream::try_retain() {
  long refs = refs_.load(std::memory_order_relaxed);
  do {
    if (refs == 0) return false;
  } while (!refs_.compare_exchange_weak(refs, refs + 1, std::memory_order_relaxed));
  return true;
}

void fs_event_stream::set_since(FSEventStreamEventId since) {
  since_ = since;
  latest_id_.store(since);
}

void fs_event_stream::set_device(dev_t device, std::string mount_point) {
  device_ = device;
  device_root_ = mount_point.size() > 1 ? mount_point + "/" : mount_point;
}

FSEventStreamEventFlags fs_event_stream::own_flags(bool by_this_process) const {
  if (!(flags_ & kFSEventStreamCreateFlagMarkSelf)) return 0;
  return by_this_process ? FSEventStreamEventFlags{kFSEventStreamEventFlagOwnEvent} : kOthersChange;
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
  if (queue_ && live_ && (!outbox_empty() || !flushed_.empty())) signal_delivery_locked();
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
    if (outbox_items_) gathering_.move_items_into(*outbox_items_);
    gathering_.move_folders_into(outbox_);
    // Taken now, so that their ids are known: they go ahead of the outbox.
    std::vector<ChangeEvent> due = outbox_items_ ? outbox_items_->take() : outbox_.take();
    for (ChangeEvent &e : due) flushed_.push_back(std::move(e));
    for (const ChangeEvent &e : flushed_)
      if (e.id) last = last == kFSEventStreamEventIdSinceNow ? e.id : std::max(last, e.id);
    if (gathering_.coalescer().pending()) gathering_.handed_over(Clock::now());
    if (!flushed_.empty() && live_) signal_delivery_locked();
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
    if (flushed_.empty() || !live_) return;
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
  delivered_.wait(box, [&] { return !live_ || (flushed_.empty() && performs_ != performs); });
}

std::vector<std::string> fs_event_stream::watched_paths() const {
  std::vector<std::string> paths;
  for (std::string path : root_paths()) {
    if (device_) {
      path =
          (path.size() > 1 ? path + "/" : path).substr(std::min(path.size(), device_root_.size()));
      if (!path.empty() && path.back() == '/') path.pop_back();
    }
    paths.push_back(std::move(path));
  }
  return paths;
}

std::string fs_event_stream::description() {
  std::string paths;
  for (const std::string &p : watched_paths()) paths += (paths.empty() ? "" : ", ") + p;
  const char *state;
  {
    std::lock_guard box(outbox_mutex_);
    state = invalidated_        ? "invalidated"
            : live_             ? "started"
            : (loop_ || queue_) ? "scheduled"
                                : "made";
  }
  const char *backend = backend_name();
  char text[256];
  std::snprintf(text, sizeof text,
                "{flags = 0x%" PRIx32 ", latency = %g, since = %" PRIu64 ", latest = %" PRIu64
                ", device = %lu, state = %s, backend = %s}",
                flags_, std::chrono::duration<double>(gathering_.coalescer().latency()).count(),
                since_, latest_id_.load(), static_cast<unsigned long>(device_), state,
                backend ? backend : "none");
  char head[64];
  std::snprintf(head, sizeof head, "<FSEventStream %p> paths = (", static_cast<void *>(this));
  return head + paths + ") " + text;
}

CFArrayRef fs_event_stream::extended_data(std::vector<ChangeEvent> &batch) {
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  if (!array) return nullptr;
  for (const ChangeEvent &e : batch) {
    std::uint64_t inode = e.inode;
    // Folder-level events name the folder: its own inode, as it is now.
    struct stat st;
    if (!inode && !(flags_ & kFSEventStreamCreateFlagFileEvents) &&
        lstat((device_ ? device_root_ + e.path : e.path).c_str(), &st) == 0)
      inode = st.st_ino;
    const void *keys[2];
    const void *values[2];
    CFIndex count = 0;
    CFStringRef path =
        CFStringCreateWithCString(kCFAllocatorDefault, e.path.c_str(), kCFStringEncodingUTF8);
    const auto file_id = static_cast<int64_t>(inode);
    CFNumberRef number =
        inode ? CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &file_id) : nullptr;
    // A name that is not UTF-8 has no string: its dictionary has no path.
    if (path) keys[count] = kFSEventStreamEventExtendedDataPathKey, values[count++] = path;
    if (number) keys[count] = kFSEventStreamEventExtendedFileIDKey, values[count++] = number;
    CFDictionaryRef entry =
        CFDictionaryCreate(kCFAllocatorDefault, keys, values, count, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    CFRelease(path);
    CFRelease(number);
    if (!entry) {
      CFRelease(array);
      return nullptr;
    }
    CFArrayAppendValue(array, entry);
    CFRelease(entry);
  }
  if (CFArrayGetCount(array) != static_cast<CFIndex>(batch.size())) {
    CFRelease(array);  // memory was short: no partial batch
    return nullptr;
  }
  return array;
}

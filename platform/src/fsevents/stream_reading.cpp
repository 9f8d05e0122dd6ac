// A stream's reads of its roots' kernel descriptors, on the service thread
// or on the run loop's (the first change of a quiet spell), the service's
// crawl and flush calls, and the hand-over of due batches for delivery.
#include <algorithm>
#include <chrono>
#include <thread>

#include "stream.h"
#include "stream_root.h"

using namespace platform::fsevents;

namespace {

// Records closer together than this, whether or not they are changes for the
// stream, keep the reads on the service thread, which batches a storm better
// than the run loop's thread would. Sparser ones, such as the file system's
// background writes under a whole-file-system mark, leave the first change
// of a quiet spell to the run loop's thread: one wake-up rather than two.
constexpr std::chrono::milliseconds kBusyReads{10};

}  // namespace

void fs_event_stream::arm() {
  for (auto fd = descriptors_.begin(); fd != descriptors_.end(); ++fd) {
    // Refused also for a descriptor another stream on this loop has lent it
    // already (the process's one inotify instance): that one stays.
    if (!platform::runloop_add_descriptor(reader_loop_, this, *fd)) {
      for (auto added = descriptors_.begin(); added != fd; ++added)
        platform::runloop_remove_descriptor(reader_loop_, *added);
      fast_path_ = false;  // the service reads everything, as it can
      return;
    }
  }
  armed_ = true;
}

void fs_event_stream::disarm() {
  if (!armed_) return;
  for (int fd : descriptors_) platform::runloop_remove_descriptor(reader_loop_, fd);
  armed_ = false;
}

std::size_t fs_event_stream::read_events() {
  std::lock_guard work(work_mutex_);
  if (!reading_) return 0;
  note_read(Clock::now());
  std::size_t drained = 0;
  for (auto &root : roots_) drained += root->backend->read_events();
  return drained;
}

bool fs_event_stream::read_all_locked() {
  bool crawl_pending = false;
  for (auto &root : roots_) root->backend->read_events();
  for (auto &root : roots_) crawl_pending |= root->backend->crawl_pending();
  return crawl_pending;
}

std::unique_lock<std::mutex> fs_event_stream::lock_work() {
  work_waiting_.fetch_add(1, std::memory_order_acq_rel);
  std::unique_lock work(work_mutex_);
  work_waiting_.fetch_sub(1, std::memory_order_acq_rel);
  return work;
}

bool fs_event_stream::crawl(std::size_t budget) {
  // The service comes straight back for the next step, and a plain mutex
  // lets it take the stream again before a waiter has even woken: the run
  // loop's read would wait for the whole crawl. Waiters go first (for a
  // while at most, as one of them may be waiting for this thread).
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(1);
  while (work_waiting_.load(std::memory_order_acquire) > 0 && Clock::now() < until)
    std::this_thread::yield();
  std::lock_guard work(work_mutex_);
  if (!reading_) return false;
  bool more = false;
  for (auto &root : roots_) more |= root->backend->crawl(budget);
  if (!more) {
    std::lock_guard watched(watched_mutex_);
    watched_.notify_all();
  }
  return more;
}

void fs_event_stream::descriptor_ready(std::span<const int> ready) {
  bool wake_service = false;
  {
    const std::unique_lock work = lock_work();
    if (!armed_) return;  // an event fetched before the service took the reads back
    // Records coming close together (kBusyReads), or a change within the
    // latency of the last: the service takes the reads, and keeps the timer.
    const Clock::time_point quiet_since = quiet_from();
    for (auto &root : roots_) root->backend->read_ready(ready);
    // One clock read, after the changes read took theirs: due at once is due by then.
    const Clock::time_point now = Clock::now();
    const bool quiet = quiet_since <= now;
    note_read(now);
    const bool pending = flush_locked(now) != Clock::time_point::max();
    for (auto &root : roots_) wake_service |= root->backend->crawl_pending();
    if (!quiet || pending) {
      disarm();
      wake_service = true;
    }
  }
  if (wake_service) service_wake(*this);
}

bool fs_event_stream::hand_back(Clock::time_point now) {
  std::lock_guard work(work_mutex_);
  if (!reading_ || !fast_path_ || armed_ || hand_back_from() > now) return false;
  arm();
  return armed_;
}

fs_event_stream::Clock::time_point fs_event_stream::flush(Clock::time_point now) {
  std::lock_guard work(work_mutex_);
  if (!reading_) return Clock::time_point::max();
  Clock::time_point next = flush_locked(now);
  // hand_back(now) follows at once: only a later time is worth a wake-up.
  if (fast_path_ && !armed_) {
    const Clock::time_point back = hand_back_from();
    if (back > now) next = std::min(next, back);
  }
  return next;
}

fs_event_stream::Clock::time_point fs_event_stream::quiet_from() const {
  const Coalescer &coalescer = gathering_.coalescer();
  const Clock::time_point changes = coalescer.quiet_from();
  if (changes == Clock::time_point::max() || coalescer.latency() == Clock::duration::zero())
    return changes;
  return std::max(changes, last_read_ + busy_reads() + Clock::duration(1));
}

// Waiting out the latency after the last change would cost a wake-up of its
// own once the batch has gone, after every change the service read. A change
// within the latency that the run loop's thread reads meanwhile is gathered
// all the same: it hands the reads to the service again (descriptor_ready).
// Only a spell of busy reads keeps them here, until it has been over for
// busy_reads(): a storm, or the file system's records under a whole-file-
// system mark, would otherwise wake both threads for each read.
fs_event_stream::Clock::time_point fs_event_stream::hand_back_from() const {
  const Coalescer &coalescer = gathering_.coalescer();
  if (coalescer.pending()) return Clock::time_point::max();  // its flush looks again
  if (coalescer.latency() == Clock::duration::zero()) return Clock::time_point::min();
  const Clock::duration busy = busy_reads();
  if (last_read_ - reads_began_ < busy) return Clock::time_point::min();
  return last_read_ + busy + Clock::duration(1);
}

fs_event_stream::Clock::duration fs_event_stream::busy_reads() const {
  return std::min<Clock::duration>(gathering_.coalescer().latency(), kBusyReads);
}

void fs_event_stream::note_read(Clock::time_point now) {
  if (now - last_read_ >= busy_reads()) reads_began_ = now;
  last_read_ = now;
}

fs_event_stream::Clock::time_point fs_event_stream::flush_locked(Clock::time_point now) {
  // Held until the history is in: it goes first.
  const Coalescer &coalescer = gathering_.coalescer();
  if (!coalescer.pending() || replaying_) return Clock::time_point::max();
  if (coalescer.deadline() > now) return coalescer.deadline();
  delivery_.hand_over(gathering_);
  // Kept for a batch, not longer: an open folder would hold off an unmount.
  gathering_.let_go_of_folders();
  gathering_.handed_over(now);
  return Clock::time_point::max();
}

#include "runloop_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>

namespace {

static_assert(std::atomic<bool>::is_always_lock_free, "stop must be async-signal-safe");

// Timeouts beyond this many seconds mean "no limit", which also keeps the
// deadline arithmetic far from overflow.
constexpr double kUnlimitedSeconds = 1.0e9;

int64_t nanoseconds_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
}

}  // namespace

bool cf_runloop::Entry::scheduled_in(std::string_view mode) const {
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

std::unique_ptr<cf_runloop> cf_runloop::create() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  return std::unique_ptr<cf_runloop>(new cf_runloop(fd));
}

cf_runloop::cf_runloop(int wake_fd)
    : header(platform::cf::make_immortal_header(platform::cf::Type::runloop)),
      wake_fd_(wake_fd),
      owner_(std::this_thread::get_id()) {}

cf_runloop::~cf_runloop() {
  header.type = {};
  close(wake_fd_);
}

cf_runloop::Entry *cf_runloop::find_live(platform::RunLoopSource *source) {
  for (auto &entry : entries_) {
    if (entry->source == source && !entry->removed) return entry.get();
  }
  return nullptr;
}

void cf_runloop::erase(Entry *entry) {
  std::erase_if(entries_, [entry](const auto &candidate) { return candidate.get() == entry; });
}

bool cf_runloop::has_sources(std::string_view mode) {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [mode](const auto &entry) {
    return !entry->removed && entry->scheduled_in(mode);
  });
}

void cf_runloop::add_source(platform::RunLoopSource *source, std::string_view mode) {
  std::lock_guard lock(mutex_);
  Entry *entry = find_live(source);
  if (!entry) {
    entries_.push_back(std::make_unique<Entry>(Entry{source, {}}));
    entry = entries_.back().get();
  }
  if (!entry->scheduled_in(mode)) entry->modes.emplace_back(mode);
}

void cf_runloop::remove_source(platform::RunLoopSource *source) {
  const bool on_own_thread = std::this_thread::get_id() == owner_;
  {
    std::unique_lock lock(mutex_);
    Entry *entry = find_live(source);
    if (!entry) return;
    entry->removed = true;
    if (entry->performing && on_own_thread) {
      // Called from a perform on this thread (perhaps the source's own): the
      // perform under way is further up this stack, so waiting would never end.
      entry->erase_after_perform = true;
      return;
    }
    perform_ended_.wait(lock, [entry] { return !entry->performing; });
    erase(entry);
  }
  // A sleeping run whose mode just lost its last source must notice.
  if (!on_own_thread) wake();
}

void cf_runloop::signal(platform::RunLoopSource *source) {
  {
    std::lock_guard lock(mutex_);
    Entry *entry = find_live(source);
    // Already pending: a wake-up is on its way, and one perform serves both.
    if (!entry || entry->pending) return;
    entry->pending = true;
  }
  wake();
}

void cf_runloop::stop() {
  stop_requested_.store(true);
  wake();
}

void cf_runloop::wake() {
  if (wake_requested_.exchange(true)) return;  // the loop has not drained the last one yet
  const int saved_errno = errno;               // a signal handler must leave errno as it was
  const uint64_t one = 1;
  while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  errno = saved_errno;
}

bool cf_runloop::perform_pending(std::string_view mode) {
  const uint64_t pass = ++next_pass_;
  bool handled = false;
  std::unique_lock lock(mutex_);
  for (;;) {
    // A perform may add or remove entries, so look again after each one;
    // the pass number keeps a source from running twice in one pass.
    auto due = std::find_if(entries_.begin(), entries_.end(), [&](const auto &entry) {
      return entry->pending && !entry->performing && !entry->removed &&
             entry->performed_in_pass != pass && entry->scheduled_in(mode);
    });
    if (due == entries_.end()) return handled;
    Entry *entry = due->get();
    entry->pending = false;
    entry->performing = true;
    entry->performed_in_pass = pass;
    lock.unlock();
    entry->source->perform();
    lock.lock();
    entry->performing = false;
    handled = true;
    if (entry->erase_after_perform) erase(entry);
    perform_ended_.notify_all();
  }
}

void cf_runloop::wait(int64_t timeout_ns) {
  pollfd descriptor{wake_fd_, POLLIN, 0};
  timespec timeout{static_cast<time_t>(timeout_ns / 1000000000),
                   static_cast<long>(timeout_ns % 1000000000)};
  // EINTR needs no handling: the caller looks at its flags and the clock anyway.
  if (ppoll(&descriptor, 1, timeout_ns < 0 ? nullptr : &timeout, nullptr) > 0) {
    uint64_t count;
    while (read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
  // Cleared only after the drain: a wake requested from here on writes again.
  wake_requested_.store(false);
}

CFRunLoopRunResult cf_runloop::run(std::string_view mode, CFTimeInterval seconds,
                                   bool return_after_source_handled) {
  const bool unlimited = seconds >= kUnlimitedSeconds;
  const double bounded = std::isnan(seconds) || seconds < 0 ? 0.0 : (unlimited ? 0.0 : seconds);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(bounded));
  for (;;) {
    // A stop is kept until a run sees it, so one that comes just before the
    // run starts is not lost.
    if (stop_requested_.exchange(false)) return kCFRunLoopRunStopped;
    if (!has_sources(mode)) return kCFRunLoopRunFinished;
    const bool handled = perform_pending(mode);
    if (handled && return_after_source_handled) return kCFRunLoopRunHandledSource;
    if (stop_requested_.exchange(false)) return kCFRunLoopRunStopped;
    if (!has_sources(mode)) return kCFRunLoopRunFinished;
    if (!unlimited && std::chrono::steady_clock::now() >= deadline) return kCFRunLoopRunTimedOut;
    wait(unlimited ? -1 : nanoseconds_until(deadline));
  }
}

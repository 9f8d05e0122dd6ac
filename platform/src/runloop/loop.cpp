#include "loop.h"

#include <sys/epoll.h>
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

// The wake-up descriptor's tag in the loop's epoll. A lent descriptor's tag
// is its entry's id (never 0) above the descriptor itself, so that a source
// learns which of its descriptors are ready without asking the kernel again.
constexpr uint64_t kWakeTag = 0;

uint64_t tag_of(uint32_t id, int fd) { return uint64_t{id} << 32 | static_cast<uint32_t>(fd); }
uint32_t id_of(uint64_t tag) { return static_cast<uint32_t>(tag >> 32); }
int fd_of(uint64_t tag) { return static_cast<int>(static_cast<uint32_t>(tag)); }

int64_t nanoseconds_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
}

}  // namespace

bool cf_runloop::Entry::scheduled_in(std::string_view mode) const {
  const auto has = [this](std::string_view m) {
    return std::find(modes.begin(), modes.end(), m) != modes.end();
  };
  // The default mode is the one common mode there is.
  return has(mode) || (mode == platform::kDefaultModeName && has(platform::kCommonModesName));
}

std::unique_ptr<cf_runloop> cf_runloop::create() {
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (epoll_fd < 0 || wake_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
    if (epoll_fd >= 0) close(epoll_fd);
    if (wake_fd >= 0) close(wake_fd);
    return nullptr;
  }
  return std::unique_ptr<cf_runloop>(new cf_runloop(epoll_fd, wake_fd));
}

// Immortal, equal only to itself, described by its address.
const platform::cf::TypeOperations platform::cf::runloop_operations = {"CFRunLoop", nullptr,
                                                                       nullptr, nullptr, nullptr};

cf_runloop::cf_runloop(int epoll_fd, int wake_fd)
    : header(platform::cf::make_immortal_header(platform::cf::Type::runloop)),
      epoll_fd_(epoll_fd),
      wake_fd_(wake_fd),
      owner_(std::this_thread::get_id()) {}

cf_runloop::~cf_runloop() {
  while (visitors_.load() != 0) std::this_thread::yield();
  header.type = {};
  close(epoll_fd_);
  close(wake_fd_);
}

cf_runloop::Entry *cf_runloop::find_live(platform::RunLoopSource *source) {
  auto found = live_.find(source);
  return found == live_.end() ? nullptr : found->second;
}

uint32_t cf_runloop::take_id() {
  do ++next_id_;
  while (next_id_ == 0 || by_id_.contains(next_id_));
  return next_id_;
}

void cf_runloop::erase(Entry *entry) {
  by_id_.erase(entry->id);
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
    entries_.push_back(std::make_unique<Entry>(Entry{source, take_id(), {}}));
    entry = entries_.back().get();
    live_.emplace(source, entry);
    by_id_.emplace(entry->id, entry);
  }
  if (!entry->scheduled_in(mode)) entry->modes.emplace_back(mode);
}

void cf_runloop::remove_source(platform::RunLoopSource *source, bool wait) {
  const bool on_own_thread = std::this_thread::get_id() == owner_;
  {
    std::unique_lock lock(mutex_);
    Entry *entry = find_live(source);
    if (!entry) return;
    entry->removed = true;
    live_.erase(source);
    if ((entry->performing || entry->serving > 0) && (on_own_thread || !wait)) {
      // Called from a perform on this thread (perhaps the source's own): the
      // perform under way is further up this stack, so waiting would never end.
      entry->erase_after_perform = true;
      return;
    }
    perform_ended_.wait(lock, [entry] { return !entry->performing && entry->serving == 0; });
    erase(entry);
  }
  // A sleeping run whose mode just lost its last source must notice.
  if (!on_own_thread) wake();
}

bool cf_runloop::remove_source_mode(platform::RunLoopSource *source, std::string_view mode,
                                    bool wait) {
  {
    std::lock_guard lock(mutex_);
    Entry *entry = find_live(source);
    if (!entry) return false;
    std::erase(entry->modes, std::string(mode));
    if (!entry->modes.empty()) return false;
  }
  remove_source(source, wait);
  return true;
}

bool cf_runloop::contains(platform::RunLoopSource *source, std::string_view mode) {
  std::lock_guard lock(mutex_);
  Entry *entry = find_live(source);
  return entry && std::find(entry->modes.begin(), entry->modes.end(), mode) != entry->modes.end();
}

void cf_runloop::signal(platform::RunLoopSource *source) {
  {
    std::lock_guard lock(mutex_);
    Entry *entry = find_live(source);
    // Already pending: a wake-up is on its way, and one perform serves both.
    if (!entry || entry->pending) return;
    entry->pending = true;
    // The loop's own thread looks at pending sources before it waits again.
    if (std::this_thread::get_id() == owner_) return;
    visitors_.fetch_add(1);  // while the source, and so the loop, is known to be live
  }
  wake();
  visitors_.fetch_sub(1);
}

bool cf_runloop::add_descriptor(platform::RunLoopSource *source, int fd, bool exclusive) {
  std::lock_guard lock(mutex_);
  Entry *entry = find_live(source);
  if (!entry) return false;
  epoll_event ev{};
  ev.events = exclusive ? EPOLLIN | EPOLLEXCLUSIVE : EPOLLIN;
  ev.data.u64 = tag_of(entry->id, fd);
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void cf_runloop::remove_descriptor(int fd) {
  epoll_event ev{};  // ignored, but kernels before 2.6.9 wanted one
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, &ev);
}

bool cf_runloop::serve_descriptors(uint32_t id, std::span<const int> ready, std::string_view mode) {
  std::unique_lock lock(mutex_);
  auto found = by_id_.find(id);
  if (found == by_id_.end() || found->second->removed) return false;
  Entry *entry = found->second;
  platform::RunLoopSource *source = entry->source;
  if (!source->hold()) return false;
  // Also inside the source's own perform (a run nested in its callback):
  // what it reads waits in the source until it performs again.
  ++entry->serving;
  lock.unlock();
  source->descriptor_ready(ready);
  lock.lock();
  --entry->serving;
  bool performed = false;
  if (entry->erase_after_perform && !entry->performing && entry->serving == 0) {
    erase(entry);
  } else if (entry->due_in(mode)) {
    // What it read is due (it signalled itself): performed now rather than
    // after the wait returns, unless a source added before it is pending
    // too, which goes first.
    bool first = true;
    for (auto it = entries_.begin(); first && it->get() != entry; ++it)
      first = !(*it)->due_in(mode);
    if (first) {
      entry->performed_in_pass = ++next_pass_;
      performed = perform_locked(lock, entry);
    }
  }
  perform_ended_.notify_all();
  lock.unlock();
  source->unhold();
  return performed;
}

void cf_runloop::stop() {
  // Counted before the flag is set, since a run that sees it may end.
  visitors_.fetch_add(1);
  stop_requested_.store(true);
  wake();
  visitors_.fetch_sub(1);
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
      return entry->due_in(mode) && entry->performed_in_pass != pass;
    });
    if (due == entries_.end()) return handled;
    Entry *entry = due->get();
    entry->performed_in_pass = pass;
    handled |= perform_locked(lock, entry);
  }
}

bool cf_runloop::perform_locked(std::unique_lock<std::mutex> &lock, Entry *entry) {
  entry->pending = false;
  platform::RunLoopSource *source = entry->source;
  if (!source->hold()) return false;
  entry->performing = true;
  lock.unlock();
  source->perform();
  lock.lock();
  entry->performing = false;
  if (entry->erase_after_perform && entry->serving == 0) erase(entry);
  perform_ended_.notify_all();
  // Outside the lock: letting go may end the source, which removes itself.
  lock.unlock();
  source->unhold();
  lock.lock();
  return true;
}

bool cf_runloop::wait(std::string_view mode, int64_t timeout_ns) {
  epoll_event ready[16];
  timespec timeout{static_cast<time_t>(timeout_ns / 1000000000),
                   static_cast<long>(timeout_ns % 1000000000)};
  int n = epoll_pwait2(epoll_fd_, ready, 16, timeout_ns < 0 ? nullptr : &timeout, nullptr);
  if (n < 0 && errno == ENOSYS) {  // before Linux 5.11: whole milliseconds, rounded up
    const int64_t ms = timeout_ns < 0 ? -1 : (timeout_ns + 999999) / 1000000;
    n = epoll_wait(epoll_fd_, ready, 16, static_cast<int>(std::min<int64_t>(ms, INT32_MAX)));
  }
  // EINTR needs no handling: the caller looks at its flags and the clock anyway.
  for (int i = 0; i < n; ++i) {
    if (ready[i].data.u64 != kWakeTag) continue;
    uint64_t count;
    while (read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
  // Cleared only after the drain: a wake requested from here on writes again.
  wake_requested_.store(false);
  bool performed = false;
  for (int i = 0; i < n; ++i) {
    // The wake-up's id is 0, no entry's.
    const uint32_t id = id_of(ready[i].data.u64);
    bool seen = id == 0;
    for (int j = 0; j < i && !seen; ++j) seen = id_of(ready[j].data.u64) == id;
    if (seen) continue;
    // Several descriptors of one source ready at once: one call reads them all.
    int fds[std::size(ready)];
    std::size_t count = 0;
    for (int j = i; j < n; ++j)
      if (id_of(ready[j].data.u64) == id) fds[count++] = fd_of(ready[j].data.u64);
    performed |= serve_descriptors(id, {fds, count}, mode);
  }
  return performed;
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
    const bool performed = wait(mode, unlimited ? -1 : nanoseconds_until(deadline));
    if (performed && return_after_source_handled) return kCFRunLoopRunHandledSource;
  }
}

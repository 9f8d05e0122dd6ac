/*
 * Makes a stream over a set of roots, starts and stops the backends that watch them, and answers
 * questions about their state. A start builds one backend per root, may lend their descriptors to
 * the run loop, and then attaches the stream to the service thread; a stop takes these steps back
 * before it destroys the backends. Where both are held, lifecycle_ is taken before work_mutex_.
 * The first guards started_, the second reading_ and the backends' work, and backends_mutex_
 * guards the raw pointers that the introspection calls go through.
 */
#include "stream.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "event_id.h"
#include "stream_registry.h"
#include "stream_root.h"

namespace platform::fsevents {

std::atomic<long> &live_streams() {
  static std::atomic<long> count{0};
  return count;
}

std::atomic<long> &pending_cap() {
  static std::atomic<long> cap{1 << 20};
  return cap;
}

std::atomic<double> &start_wait() {
  static std::atomic<double> seconds{kDefaultStartWait};
  return seconds;
}

}  // namespace platform::fsevents

using namespace platform::fsevents;

namespace {

std::vector<std::string> event_paths_of(const std::vector<std::string> &roots) {
  std::vector<std::string> paths;
  for (const std::string &r : roots) paths.push_back(r.size() > 1 ? r + "/" : r);
  return paths;
}

std::chrono::nanoseconds latency_of(CFTimeInterval seconds) {
  // A century is as good as forever, and keeps the arithmetic in range.
  double s = std::isfinite(seconds) && seconds > 0 ? std::min(seconds, 3.2e9) : 0.0;
  // Zero, negative and non-finite values come out as 0. The cap of 3.2e9 s gives 3.2e18 ns, which
  // fits in 64 signed bits (up to about 9.2e18).
  return std::chrono::nanoseconds(static_cast<long long>(s * 1e9));
}

// The part of `path` below `root` ("" for the root itself), or null when
// `path` is not inside it.
const char *inside(const std::string &root, const std::string &path) {
  if (root == "/") return path.c_str() + 1;
  if (path.compare(0, root.size(), root) != 0) return nullptr;
  if (path.size() == root.size()) return "";
  // A shared prefix is not enough: with root "/a/b", "/a/b/c" gives "c" but "/a/bc" gives null.
  // The result points into `path` and lives no longer than it.
  return path[root.size()] == '/' ? path.c_str() + root.size() + 1 : nullptr;
}

}  // namespace

// The initialisers build their own path lists from `roots` before the body moves the strings into
// roots_. The pending cap and the start wait are read once here, so changing them later leaves
// this stream as it is.
fs_event_stream::fs_event_stream(FSEventStreamCallback callback,
                                 const FSEventStreamContext *context,
                                 std::vector<std::string> roots, CFTimeInterval latency,
                                 FSEventStreamCreateFlags flags)
    : callback_(callback),
      context_(context ? *context : FSEventStreamContext{}),
      flags_(flags),
      delivery_(*this, event_paths_of(roots), static_cast<std::size_t>(pending_cap().load()),
                flags & kFSEventStreamCreateFlagFileEvents),
      gathering_(event_paths_of(roots), static_cast<std::size_t>(pending_cap().load()),
                 flags & kFSEventStreamCreateFlagFileEvents,
                 Coalescer(latency_of(latency), flags & kFSEventStreamCreateFlagNoDefer)),
      start_wait_(latency_of(start_wait().load())) {
  if (context_.retain && context_.info)
    context_.info = const_cast<void *>(context_.retain(context_.info));
  if (flags & kFSEventStreamCreateFlagFileEvents) history_.emplace();
  for (std::string &r : roots) roots_.push_back(std::make_unique<Root>(*this, std::move(r)));
  live_streams().fetch_add(1);
  registry_add(this);
}

// Replays are cut off first, so that no fetched history reaches a stream being taken apart. The
// context goes after stop() and invalidate(), as its info is what the callback is given.
fs_event_stream::~fs_event_stream() {
  end_replays();
  registry_remove(this);
  stop();
  invalidate();
  if (context_.release && context_.info) context_.release(context_.info);
  live_streams().fetch_sub(1);
}

// The last release of a started stream must not come on the service thread: the destructor's
// stop() calls service_detach(), which may not be called there.
void fs_event_stream::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool fs_event_stream::set_reach(Reach reach) {
  std::lock_guard lock(lifecycle_);
  if (started_) return false;
  // mounts_changed() reads reach_ under this mutex alone, so lifecycle_ would not be enough.
  std::lock_guard work(work_mutex_);
  reach_ = reach;
  return true;
}

bool fs_event_stream::set_flags_per_delivery(bool per_delivery) {
  std::lock_guard lock(lifecycle_);
  // Folder-level streams have no history_, so their flags are per delivery anyway.
  if (started_ || !(flags_ & kFSEventStreamCreateFlagFileEvents)) return false;
  per_delivery_ = per_delivery;
  return true;
}

bool fs_event_stream::set_excluded_names(std::vector<std::string> names) {
  std::lock_guard lock(lifecycle_);
  if (started_ || delivery_.invalidated()) return false;
  excluded_names_ = std::move(names);
  return true;
}

bool fs_event_stream::set_exclusions(std::vector<std::string> paths) {
  std::lock_guard lock(lifecycle_);
  if (started_ || delivery_.invalidated()) return false;
  exclusions_ = std::move(paths);
  return true;
}

bool fs_event_stream::start_backends_locked() {
  unwatched_.clear();
  std::vector<Backend *> started;
  for (auto &root : roots_) {
    bool folder = false;
    std::string real = resolve_root(root->path, folder);
    // A root that does not resolve goes by the path it was given. Mount points are later matched
    // against this path, exclusions against the given one.
    root->resolved = real.empty() ? root->path : real;
    root->excluded.clear();
    // Exclusions are kept relative to the root: "/srv/tmp" under root "/srv" becomes "tmp", and
    // one outside the root is skipped.
    for (const std::string &x : exclusions_)
      if (const char *below = inside(root->path, x)) root->excluded.emplace_back(below);
    // The leading slash tells a bare name from the relative paths above, which have none.
    for (const std::string &name : excluded_names_) root->excluded.push_back("/" + name);
    root->backend = make_root_backend(
        {root->path, flags_, reach_, root->excluded, std::move(real), folder}, root->sink);
    if (!root->backend->start()) {
      // Nothing is watched: every root counts, for the limit that stopped it.
      unwatched_.add(root->backend->start_failure(), static_cast<long>(roots_.size()));
      for (auto &r : roots_) r->backend.reset();
      return false;
    }
    started.push_back(root->backend.get());
  }
  // Roots on the process's one inotify instance share its descriptor.
  for (Backend *b : started)
    for (int fd : b->descriptors())
      if (std::find(descriptors_.begin(), descriptors_.end(), fd) == descriptors_.end())
        descriptors_.push_back(fd);
  {
    // Published only when every backend has started, so the introspection calls never see half a
    // set.
    std::lock_guard b(backends_mutex_);
    backends_ = std::move(started);
    backend_name_ = backends_.empty() ? nullptr : backends_.front()->name();
  }
  return true;
}

bool fs_event_stream::start() {
  std::lock_guard lock(lifecycle_);
  CFRunLoopRef loop;
  if (started_ || !delivery_.startable(loop)) return false;
  std::unique_lock work = lock_work();
  if (!start_backends_locked()) return false;
  delivery_.set_live(true);
  started_ = true;
  reading_ = true;
  // Set before the work lock is dropped: flush_locked() then hands over no live batch ahead of the
  // history.
  replaying_ = asks_for_history(since_);
  const bool replay_wanted = replaying_;
  const std::uint64_t replay = ++replay_round_;
  reader_loop_ = loop;
  // Without a run loop, or with a coalescer that has no quiet time to name, the service does all
  // the reads.
  fast_path_ = loop && gathering_.coalescer().quiet_from() != Clock::time_point::max();
  // Before the service: the first to queue on a descriptor is woken first.
  if (fast_path_) arm();
  // The service thread takes this mutex in read_events(), crawl() and flush(), so it is let go
  // before attaching.
  work.unlock();
  if (!service_attach(*this)) {
    started_ = false;
    delivery_.set_live(false);
    {
      // The raw pointers go before the backends they point to, which are destroyed below.
      std::lock_guard b(backends_mutex_);
      backends_.clear();
    }
    work.lock();
    // The run loop may have been reading since arm(). Once disarmed under the lock,
    // descriptor_ready() returns early; disarm() needs descriptors_, so that is cleared after it.
    reading_ = false;
    disarm();
    descriptors_.clear();
    for (auto &r : roots_) r->backend.reset();
    return false;
  }
  if (replay_wanted) {
    std::vector<ReplayRoot> replay_roots;
    for (const auto &root : roots_) replay_roots.push_back({root->path, root->resolved});
    begin_replay(replay, std::move(replay_roots));
  }
  return true;
}

void fs_event_stream::wait_until_watched() {
  if (start_wait_ <= Clock::duration::zero()) return;
  const Clock::time_point deadline = Clock::now() + start_wait_;
  const auto watched_or_stopped = [this] {
    std::lock_guard b(backends_mutex_);
    // A stop empties backends_, so this loop finds nothing to wait for and the wait ends.
    for (Backend *backend : backends_)
      if (!backend->is_ready()) return false;
    return true;
  };
  std::unique_lock lock(watched_mutex_);
  // Woken when a crawl ends; a backend whose helper threads set the watches
  // is looked at every millisecond.
  while (!watched_or_stopped() && Clock::now() < deadline)
    watched_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(1)));
}

void fs_event_stream::stop() {
  {
    std::lock_guard lock(lifecycle_);
    if (!started_) return;
    started_ = false;
  }
  delivery_.set_live(false);
  {
    const std::unique_lock work = lock_work();
    // From here on reads, crawls and flushes return at their first check, even if the service
    // calls once more before it is detached.
    reading_ = false;
    replaying_ = false;
    disarm();
  }
  // No lock may be held here: this waits for the service, which may itself be waiting for
  // work_mutex_ in one of its calls.
  service_detach(*this);
  {
    std::lock_guard b(backends_mutex_);
    backends_.clear();
  }
  {
    const std::unique_lock work = lock_work();
    for (auto &r : roots_) r->backend.reset();
    descriptors_.clear();
    gathering_.clear();
  }
  delivery_.clear();
}

void fs_event_stream::invalidate() {
  stop();
  delivery_.invalidate();
}

const char *fs_event_stream::backend_name() {
  std::lock_guard b(backends_mutex_);
  // Still the last start's backend after a stop, which empties backends_ but leaves the name.
  return backend_name_;
}

long fs_event_stream::watched_folders() {
  std::lock_guard b(backends_mutex_);
  long n = 0;
  for (Backend *backend : backends_) n += backend->watched_folders();
  return n;
}

bool fs_event_stream::is_ready() {
  std::lock_guard b(backends_mutex_);
  // A stopped stream is not ready, whereas wait_until_watched() takes the same empty list as a
  // reason to return.
  if (backends_.empty()) return false;
  for (Backend *backend : backends_)
    if (!backend->is_ready()) return false;
  return true;
}

std::vector<std::string> fs_event_stream::root_paths() const {
  std::vector<std::string> paths;
  for (const auto &root : roots_) paths.push_back(root->path);
  return paths;
}

void fs_event_stream::mounts_changed(const std::vector<std::string> &mounted,
                                     const std::vector<std::string> &unmounted) {
  std::lock_guard work(work_mutex_);
  if (!reading_) return;
  gathering_.let_go_of_folders();  // a folder kept open may have been mounted on
  for (auto &root : roots_) {
    // What left first: a point mounted anew between two reads ends mounted.
    for (bool mount : {false, true}) {
      for (const std::string &point : mount ? mounted : unmounted) {
        const char *below = inside(root->resolved, point);
        // A stream on the roots alone cares only about a mount on the root itself, for which
        // `below` is empty.
        if (!below || (reach_ == Reach::folder && *below != '\0')) continue;
        root->backend->rescan(below);
        root->sink.mount_changed(below, mount);
      }
    }
  }
}

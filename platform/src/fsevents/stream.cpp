#include "stream.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "event_id.h"
#include "stream_registry.h"

namespace platform::fsevents {

std::atomic<long> &live_streams() {
  static std::atomic<long> count{0};
  return count;
}

std::atomic<long> &pending_cap() {
  static std::atomic<long> cap{1 << 20};
  return cap;
}

std::atomic<pid_t> &own_process_group() {
  static std::atomic<pid_t> group{0};
  return group;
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

// Records closer together than this, whether or not they are changes for the
// stream, keep the reads on the service thread, which batches a storm better
// than the run loop's thread would. Sparser ones, such as the file system's
// background writes under a whole-file-system mark, leave the first change
// of a quiet spell to the run loop's thread: one wake-up rather than two.
constexpr std::chrono::milliseconds kBusyReads{10};

std::chrono::nanoseconds latency_of(CFTimeInterval seconds) {
  // A century is as good as forever, and keeps the arithmetic in range.
  double s = std::isfinite(seconds) && seconds > 0 ? std::min(seconds, 3.2e9) : 0.0;
  return std::chrono::nanoseconds(static_cast<long long>(s * 1e9));
}

// The part of `path` below `root` ("" for the root itself), or null when
// `path` is not inside it.
const char *inside(const std::string &root, const std::string &path) {
  if (root == "/") return path.c_str() + 1;
  if (path.compare(0, root.size(), root) != 0) return nullptr;
  if (path.size() == root.size()) return "";
  return path[root.size()] == '/' ? path.c_str() + root.size() + 1 : nullptr;
}

}  // namespace

class fs_event_stream::RootSink final : public BackendSink {
 public:
  RootSink(fs_event_stream &stream, const RootPaths &root) : stream_(stream), root_(root) {}

  void folder_changed(std::string_view folder, bool by_this_process) override;
  void item_changed(std::string_view folder, std::string_view name, FSEventStreamEventFlags flags,
                    bool is_dir, bool by_this_process) override;
  void item_renamed(std::string_view from_folder, std::string_view from_name,
                    std::string_view to_folder, std::string_view to_name, bool is_dir,
                    bool by_this_process) override;
  void events_lost(std::string_view folder, Drop cause) override {
    stream_.gathering_.note(root_.prefix, folder,
                            kFSEventStreamEventFlagMustScanSubDirs |
                                (cause == Drop::kernel ? kFSEventStreamEventFlagKernelDropped
                                                       : kFSEventStreamEventFlagUserDropped));
  }
  void root_changed() override {
    stream_.gathering_.note(root_.prefix, "", kFSEventStreamEventFlagRootChanged);
  }
  void folder_unwatched(std::string_view folder, int error) override {
    stream_.unwatched_.add(unwatched_cause(error));
    events_lost(folder, Drop::user);
  }
  void mount_changed(std::string_view folder, bool mounted) override {
    stream_.gathering_.note(
        root_.prefix, folder,
        mounted ? kFSEventStreamEventFlagMount : kFSEventStreamEventFlagUnmount);
  }
  std::uint64_t batch_epoch() const override { return stream_.gathering_.epoch(); }

 private:
  bool ignored(bool by_this_process) const {
    return by_this_process && (stream_.flags_ & kFSEventStreamCreateFlagIgnoreSelf);
  }

  fs_event_stream &stream_;
  const RootPaths &root_;
};

struct fs_event_stream::Root : RootPaths {
  Root(fs_event_stream &stream, std::string p)
      : RootPaths{p, p.size() > 1 ? p + "/" : p, {}}, sink(stream, *this) {}
  std::string resolved;  // through symbolic links, as the mount table names it
  RootSink sink;
  std::unique_ptr<Backend> backend;
};

void fs_event_stream::RootSink::folder_changed(std::string_view folder, bool by_this_process) {
  if (ignored(by_this_process)) return;
  if (!root_.excluded.empty() && is_excluded(root_.excluded, folder)) return;
  stream_.gathering_.folder_changed(root_.prefix, folder, stream_.own_flags(by_this_process));
}

void fs_event_stream::RootSink::item_changed(std::string_view folder, std::string_view name,
                                             FSEventStreamEventFlags flags, bool is_dir,
                                             bool by_this_process) {
  if (!ignored(by_this_process))
    stream_.gathering_.item_changed(root_, folder, name, flags | stream_.own_flags(by_this_process),
                                    is_dir);
}

void fs_event_stream::RootSink::item_renamed(std::string_view from_folder,
                                             std::string_view from_name, std::string_view to_folder,
                                             std::string_view to_name, bool is_dir,
                                             bool by_this_process) {
  if (!ignored(by_this_process))
    stream_.gathering_.item_renamed(root_, from_folder, from_name, to_folder, to_name, is_dir,
                                    stream_.own_flags(by_this_process));
}

fs_event_stream::fs_event_stream(FSEventStreamCallback callback,
                                 const FSEventStreamContext *context,
                                 std::vector<std::string> roots, CFTimeInterval latency,
                                 FSEventStreamCreateFlags flags)
    : callback_(callback),
      context_(context ? *context : FSEventStreamContext{}),
      flags_(flags),
      outbox_(event_paths_of(roots), static_cast<std::size_t>(pending_cap().load())),
      gathering_(event_paths_of(roots), static_cast<std::size_t>(pending_cap().load()),
                 flags & kFSEventStreamCreateFlagFileEvents,
                 Coalescer(latency_of(latency), flags & kFSEventStreamCreateFlagNoDefer)),
      start_wait_(latency_of(start_wait().load())) {
  if (context_.retain && context_.info)
    context_.info = const_cast<void *>(context_.retain(context_.info));
  if (flags & kFSEventStreamCreateFlagFileEvents) {
    const auto cap = static_cast<std::size_t>(pending_cap().load());
    outbox_items_.emplace(event_paths_of(roots), cap);
    history_.emplace();
  }
  for (std::string &r : roots) roots_.push_back(std::make_unique<Root>(*this, std::move(r)));
  live_streams().fetch_add(1);
  registry_add(this);
}

fs_event_stream::~fs_event_stream() {
  end_replays();
  registry_remove(this);
  stop();
  invalidate();
  if (context_.release && context_.info) context_.release(context_.info);
  live_streams().fetch_sub(1);
}

void fs_event_stream::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void fs_event_stream::schedule(CFRunLoopRef loop, CFStringRef mode) {
  bool signal;
  {
    std::lock_guard lock(outbox_mutex_);
    // A stream serves one run loop.
    if (invalidated_ || !loop || queue_ || (loop_ && loop_ != loop)) return;
    loop_ = loop;
    signal = !outbox_empty() || !flushed_.empty();
  }
  platform::runloop_add_source(loop, this, mode);
  if (signal) platform::runloop_signal(loop, this);
}

bool fs_event_stream::set_reach(Reach reach) {
  std::lock_guard lock(delivery_);
  if (started_) return false;
  std::lock_guard work(work_mutex_);
  reach_ = reach;
  return true;
}

bool fs_event_stream::set_flags_per_delivery(bool per_delivery) {
  std::lock_guard lock(delivery_);
  if (started_ || !(flags_ & kFSEventStreamCreateFlagFileEvents)) return false;
  per_delivery_ = per_delivery;
  return true;
}

bool fs_event_stream::set_excluded_names(std::vector<std::string> names) {
  std::lock_guard lock(delivery_);
  std::lock_guard box(outbox_mutex_);
  if (started_ || invalidated_) return false;
  excluded_names_ = std::move(names);
  return true;
}

bool fs_event_stream::set_exclusions(std::vector<std::string> paths) {
  std::lock_guard lock(delivery_);
  std::lock_guard box(outbox_mutex_);
  if (started_ || invalidated_) return false;
  exclusions_ = std::move(paths);
  return true;
}

bool fs_event_stream::start() {
  std::lock_guard lock(delivery_);
  CFRunLoopRef loop;
  {
    std::lock_guard box(outbox_mutex_);
    if (started_ || invalidated_ || (!loop_ && !queue_)) return false;
    loop = loop_;
  }
  std::unique_lock work(work_mutex_);
  unwatched_.clear();
  std::vector<Backend *> started;
  for (auto &root : roots_) {
    char *real = realpath(root->path.c_str(), nullptr);
    root->resolved = real ? real : root->path;
    std::free(real);
    root->excluded.clear();
    for (const std::string &x : exclusions_)
      if (const char *below = inside(root->path, x)) root->excluded.emplace_back(below);
    for (const std::string &name : excluded_names_) root->excluded.push_back("/" + name);
    root->backend = make_root_backend({root->path, flags_, reach_, root->excluded}, root->sink);
    if (!root->backend->start()) {
      // Nothing is watched: every root counts, for the limit that stopped it.
      unwatched_.add(instance_failure_cause(errno), static_cast<long>(roots_.size()));
      for (auto &r : roots_) r->backend.reset();
      return false;
    }
    started.push_back(root->backend.get());
  }
  for (Backend *b : started)
    for (int fd : b->descriptors()) descriptors_.push_back(fd);
  {
    std::lock_guard b(backends_mutex_);
    backends_ = std::move(started);
    backend_name_ = backends_.empty() ? nullptr : backends_.front()->name();
  }
  {
    std::lock_guard box(outbox_mutex_);
    live_ = true;
  }
  started_ = true;
  reading_ = true;
  replaying_ = asks_for_history(since_);
  const bool replay_wanted = replaying_;
  const std::uint64_t replay = ++replay_round_;
  reader_loop_ = loop;
  fast_path_ = loop && gathering_.coalescer().quiet_from() != Clock::time_point::max();
  // Before the service: the first to queue on a descriptor is woken first.
  if (fast_path_) arm();
  work.unlock();
  if (!service_attach(*this)) {
    started_ = false;
    {
      std::lock_guard box(outbox_mutex_);
      live_ = false;
    }
    {
      std::lock_guard b(backends_mutex_);
      backends_.clear();
    }
    work.lock();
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
    std::lock_guard lock(delivery_);
    if (!started_) return;
    started_ = false;
  }
  {
    std::lock_guard box(outbox_mutex_);
    live_ = false;
  }
  {
    std::lock_guard work(work_mutex_);
    reading_ = false;
    replaying_ = false;
    disarm();
  }
  service_detach(*this);
  {
    std::lock_guard b(backends_mutex_);
    backends_.clear();
  }
  {
    std::lock_guard work(work_mutex_);
    for (auto &r : roots_) r->backend.reset();
    descriptors_.clear();
    gathering_.clear();
  }
  std::lock_guard box(outbox_mutex_);
  outbox_.take();
  if (outbox_items_) outbox_items_->take();
  flushed_.clear();
  delivered_.notify_all();
}

void fs_event_stream::arm() {
  for (int fd : descriptors_) {
    if (!platform::runloop_add_descriptor(reader_loop_, this, fd)) {
      for (int added : descriptors_) platform::runloop_remove_descriptor(reader_loop_, added);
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

void fs_event_stream::invalidate() {
  stop();
  CFRunLoopRef loop;
  {
    std::lock_guard box(outbox_mutex_);
    invalidated_ = true;
    loop = loop_;
    loop_ = nullptr;
    if (queue_) dispatch_release(queue_);
    queue_ = nullptr;
  }
  // Not waiting for a perform under way, which keeps the stream alive itself.
  if (loop) platform::runloop_detach_source(loop, this);
}

const char *fs_event_stream::backend_name() {
  std::lock_guard b(backends_mutex_);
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
  if (backends_.empty()) return false;
  for (Backend *backend : backends_)
    if (!backend->is_ready()) return false;
  return true;
}

bool fs_event_stream::read_events() {
  std::lock_guard work(work_mutex_);
  if (!reading_) return false;
  last_read_ = Clock::now();
  bool trickle = false;
  for (auto &root : roots_) trickle |= root->backend->read_events();
  return trickle;
}

bool fs_event_stream::read_all_locked() {
  bool crawl_pending = false;
  for (auto &root : roots_) root->backend->read_events();
  for (auto &root : roots_) crawl_pending |= root->backend->crawl_pending();
  return crawl_pending;
}

std::vector<std::string> fs_event_stream::root_paths() const {
  std::vector<std::string> paths;
  for (const auto &root : roots_) paths.push_back(root->path);
  return paths;
}

bool fs_event_stream::crawl(std::size_t budget) {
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

void fs_event_stream::descriptor_ready() {
  bool wake_service = false;
  {
    std::lock_guard work(work_mutex_);
    if (!armed_) return;  // an event fetched before the service took the reads back
    const Clock::time_point now = Clock::now();
    // Records coming close together (kBusyReads), or a change within the
    // latency of the last: the service takes the reads, and keeps the timer.
    const bool quiet = quiet_from() <= now;
    last_read_ = now;
    for (auto &root : roots_) root->backend->read_events();
    const bool pending = flush_locked(Clock::now()) != Clock::time_point::max();
    for (auto &root : roots_) wake_service |= root->backend->crawl_pending();
    if (!quiet || pending) {
      disarm();
      wake_service = true;
    }
  }
  if (wake_service) service_wake();
}

bool fs_event_stream::hand_back(Clock::time_point now) {
  std::lock_guard work(work_mutex_);
  if (!reading_ || !fast_path_ || armed_ || quiet_from() > now) return false;
  arm();
  return armed_;
}

fs_event_stream::Clock::time_point fs_event_stream::flush(Clock::time_point now) {
  std::lock_guard work(work_mutex_);
  if (!reading_) return Clock::time_point::max();
  Clock::time_point next = flush_locked(now);
  if (fast_path_ && !armed_) next = std::min(next, std::max(now, quiet_from()));
  return next;
}

fs_event_stream::Clock::time_point fs_event_stream::quiet_from() const {
  const Coalescer &coalescer = gathering_.coalescer();
  const Clock::time_point changes = coalescer.quiet_from();
  if (changes == Clock::time_point::max() || coalescer.latency() == Clock::duration::zero())
    return changes;
  const Clock::duration busy = std::min<Clock::duration>(coalescer.latency(), kBusyReads);
  return std::max(changes, last_read_ + busy + Clock::duration(1));
}

fs_event_stream::Clock::time_point fs_event_stream::flush_locked(Clock::time_point now) {
  // Held until the history is in: it goes first.
  const Coalescer &coalescer = gathering_.coalescer();
  if (!coalescer.pending() || replaying_) return Clock::time_point::max();
  if (coalescer.deadline() > now) return coalescer.deadline();
  {
    std::lock_guard box(outbox_mutex_);
    if (outbox_items_) {
      gathering_.move_items_into(*outbox_items_);
      // Kept for a batch, not longer: an open folder would hold off an unmount.
      gathering_.let_go_of_folders();
    }
    gathering_.move_folders_into(outbox_);
    // Signalled under the lock, so that no signal follows invalidate().
    if (live_) signal_delivery_locked();
  }
  gathering_.handed_over(now);
  return Clock::time_point::max();
}

void fs_event_stream::mounts_changed(const std::vector<std::string> &mounted,
                                     const std::vector<std::string> &unmounted) {
  std::lock_guard work(work_mutex_);
  if (!reading_) return;
  gathering_.let_go_of_folders();  // a folder kept open may have been mounted on
  for (auto &root : roots_) {
    for (bool mount : {true, false}) {
      for (const std::string &point : mount ? mounted : unmounted) {
        const char *below = inside(root->resolved, point);
        if (!below || (reach_ == Reach::folder && *below != '\0')) continue;
        root->backend->rescan(below);
        root->sink.mount_changed(below, mount);
      }
    }
  }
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
    batch = outbox_items_ ? outbox_items_->take() : outbox_.take();
    if (!flushed_.empty()) {
      batch.insert(batch.begin(), std::make_move_iterator(flushed_.begin()),
                   std::make_move_iterator(flushed_.end()));
      flushed_.clear();
    }
  }
  if (!batch.empty()) deliver(batch);
  std::lock_guard box(outbox_mutex_);
  ++performs_;
  delivered_.notify_all();
}

void fs_event_stream::deliver(std::vector<ChangeEvent> &batch) {
  const std::size_t n = batch.size();
  std::vector<FSEventStreamEventFlags> flags(n);
  std::vector<FSEventStreamEventId> ids(n);
  FSEventStreamEventId latest = 0;
  const ItemHistory::Clock::time_point now = ItemHistory::Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    flags[i] = history_ && !per_delivery_ ? history_->accumulate(batch[i].path, batch[i].flags, now)
                                          : batch[i].flags;
    ids[i] = batch[i].id;
    latest = std::max(latest, ids[i]);
  }
  if (latest) latest_id_.store(latest);
  if (flags_ & kFSEventStreamCreateFlagMarkSelf) {
    // Own only when every change merged into the event was.
    for (FSEventStreamEventFlags &f : flags)
      if (f & kOthersChange) f &= ~(kOthersChange | kFSEventStreamEventFlagOwnEvent);
  }
  if (device_) {
    for (ChangeEvent &e : batch) e.path.erase(0, std::min(e.path.size(), device_root_.size()));
  }
  if (flags_ & kFSEventStreamCreateFlagUseExtendedData) {
    if (CFArrayRef array = extended_data(batch)) {
      callback_(this, context_.info, n, const_cast<void *>(static_cast<const void *>(array)),
                flags.data(), ids.data());
      CFRelease(array);
    }
  } else if (flags_ & kFSEventStreamCreateFlagUseCFTypes) {
    // A folder name that is not UTF-8 has no string: its slot is null.
    std::vector<const void *> strings(n);
    for (std::size_t i = 0; i < n; ++i)
      strings[i] = CFStringCreateWithCString(kCFAllocatorDefault, batch[i].path.c_str(),
                                             kCFStringEncodingUTF8);
    CFArrayRef array =
        CFArrayCreate(kCFAllocatorDefault, strings.data(), static_cast<CFIndex>(n), nullptr);
    if (array) {
      callback_(this, context_.info, n, const_cast<void *>(static_cast<const void *>(array)),
                flags.data(), ids.data());
      CFRelease(array);
    }
    for (const void *s : strings)
      if (s) CFRelease(s);
  } else {
    std::vector<char *> paths(n);
    for (std::size_t i = 0; i < n; ++i) paths[i] = batch[i].path.data();
    callback_(this, context_.info, n, paths.data(), flags.data(), ids.data());
  }
}

// The fanotify backends' shared part: the group and the root's own watch,
// the crawl that marks folders one by one, and the root's comings and goings.
#include "fanotify_backend.h"

#include <fcntl.h>
#include <kernel_records/fanotify_handles.h>
#include <kernel_records/folder_reader.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "descriptor_reaper.h"
#include "inotify_decoder.h"

namespace platform::fsevents {
namespace {

constexpr std::uint32_t kRootMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Records held past this are given up: the whole root is in doubt.
constexpr std::size_t kHeldLimit = 1 << 19;

bool not_older(const timespec &t, const timespec &start) {
  return t.tv_sec > start.tv_sec || (t.tv_sec == start.tv_sec && t.tv_nsec >= start.tv_nsec);
}

}  // namespace

FanotifyBackend::FanotifyBackend(BackendSpec setup, BackendSink &sink)
    : root_(std::move(setup.root)),
      folder_only_(setup.reach == Reach::folder),
      excluded_(std::move(setup.excluded)),
      watch_root_(setup.flags & kFSEventStreamCreateFlagWatchRoot),
      file_events_(setup.flags & kFSEventStreamCreateFlagFileEvents),
      resolved_(std::move(setup.resolved)),
      sink_(sink) {}

FanotifyBackend::~FanotifyBackend() {
  if (group_) group_->release_all(paths());
  for (const FileSystem &fs : file_systems_) close(fs.fd);
  if (timer_ >= 0) close(timer_);
}

std::string FanotifyBackend::join(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty()) path += '/';
  path += name;
  return path;
}

std::string_view FanotifyBackend::parent_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool FanotifyBackend::start() {
  // The target's own handle places the records of a folder removed before
  // they were read.
  unsigned init = FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME_TARGET | FAN_CLOEXEC | FAN_NONBLOCK;
  init |= group_flags();
  // One group per kind for the process: a limit reached is said once.
  group_ = FanotifyMember::join(init, [this](const FanotifyMember::EachKey &each) {
    cache_.for_each_inside([&](std::string_view key, const HandleCache::Entry &e) {
      each(key, e.marked || !fs_marked_);
    });
    if (!root_parent_key_.empty()) each(root_parent_key_, false);
  });
  if (!group_) {
    const int error = errno;
    // EMFILE is the group limit unless the process is out of descriptors.
    group_refused_ = instance_failure_cause(error) == kPlatformUnwatchedInstanceLimit;
    if (group_refused_)
      warn_limit_once("fanotify groups", "fs.fanotify.max_user_groups", "user.max_fanotify_groups",
                      "streams that cannot have one use inotify, or fail when one is forced");
    errno = error;
    return false;
  }
  const bool joined = inotify_.join(sink_);
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (!joined || timer_ < 0) return false;
  self_ = getpid();
  clock_gettime(CLOCK_REALTIME_COARSE, &start_);
  mounted_since_ = start_;
  // The root must take a mark now: a kernel or file system that cannot
  // give one makes the stream fall back to another backend. Ready only once
  // the service has taken the stream in (its first crawl call): a mount made
  // before that would reach no one.
  return arm(false);
}

bool FanotifyBackend::arm(bool again) {
  fs_marked_ = starts_on_file_system_mark();
  if (watch_root_ && root_.size() > 1) ancestors_.watch(root_);
  int fd = open_folder(root_, root_.size());
  // Not there (yet): like the inotify backend, nothing to mark until it is.
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) return false;
    if (ancestors_.root_unwatched()) root_maybe_changed();  // gone and back since the walk
    return true;
  }
  struct stat st;
  std::string key = folder_handle_key(fd);
  // The stream's own resolution, the first time; later ones follow changes.
  char *real = resolved_.empty() ? realpath(root_.c_str(), nullptr) : nullptr;
  bool ok = (real || !resolved_.empty()) && fstat(fd, &st) == 0 && !key.empty();
  if (ok) real_root_ = real ? std::string(real) : std::move(resolved_);
  resolved_.clear();
  std::free(real);
  if (ok) group_->set_root(real_root_);
  if (ok) ok = mark_root(fd, key);
  if (ok) root_wd_ = inotify_.add_opened(fd, kRootMask);
  close(fd);
  if (!ok) {
    teardown();
    return false;
  }
  bool still = true;
  if (root_wd_ >= 0)
    still = ancestors_.root_watched(st.st_dev, st.st_ino);
  else
    ancestors_.root_unwatched();
  root_present_ = true;
  root_dev_ = st.st_dev;
  root_ino_ = st.st_ino;
  root_key_ = key;
  cache_.set_inside(key, "");
  root_marked(again);
  update_count();
  if (!still) root_maybe_changed();  // replaced since the walk
  return true;
}

bool FanotifyBackend::add_file_system(int fd, const std::string &key) {
  std::string_view fsid = key_fsid(key);
  for (const FileSystem &fs : file_systems_)
    if (fs.fsid == fsid) return true;
  if (fs_marked_ && !group_->mark_file_system(fd, fsid)) return false;
  int keep = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (keep < 0) return false;
  file_systems_.push_back({std::string(fsid), keep});
  return true;
}

void FanotifyBackend::teardown() {
  if (group_) group_->release_all(paths());
  ancestors_.unwatch();
  if (root_wd_ >= 0) inotify_.remove(root_wd_);
  root_wd_ = -1;
  root_key_.clear();
  for (const FileSystem &fs : file_systems_) close(fs.fd);
  file_systems_.clear();
  cache_.clear();
  queue_.clear();
  held_.clear();
  replaced_.clear();
  departed_.clear();
  torn_down();
  root_present_ = false;
  update_count();
}

void FanotifyBackend::root_gone() {
  if (watch_root_)
    root_maybe_changed();
  else
    teardown();  // the path no longer names what was watched: nothing more to say
}

void FanotifyBackend::root_maybe_changed() {
  struct stat st;
  bool present = stat(root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (present && root_present_ && st.st_dev == root_dev_ && st.st_ino == root_ino_) return;
  bool had = root_present_;
  teardown();
  if (!arm(true)) sink_.events_lost("", Drop::user);
  if (had || root_present_) sink_.root_changed();
}

std::size_t FanotifyBackend::read_events() {
  // Ask which of the two is ready rather than read both: on a busy tree a
  // wake-up brings a few records, and a read that finds nothing costs as
  // much as one that does.
  pollfd ready[] = {{inotify_.descriptor(), POLLIN, 0}, {timer_, POLLIN, 0}};
  if (poll(ready, 2, 0) < 0) return 0;
  return read_queued(ready[0].revents, ready[1].revents);
}

std::size_t FanotifyBackend::read_ready(std::span<const int> ready) {
  const auto named = [ready](int fd) { return std::ranges::find(ready, fd) != ready.end(); };
  return read_queued(named(inotify_.descriptor()), named(timer_));
}

std::size_t FanotifyBackend::read_queued(bool inotify, bool timer) {
  // The root's own watch first: once it has moved away, what happened in it
  // is no longer inside the stream's folder.
  // Also what another stream's read of the shared instance routed here.
  if (inotify || inotify_.has_mail()) read_inotify();
  if (timer) {
    std::uint64_t expirations;
    [[maybe_unused]] ssize_t r = read(timer_, &expirations, sizeof expirations);
  }
  // The group is always read: another thread may be reading the kernel's
  // records for this stream right now, and a flush asks for everything up
  // to now. Held records are given up only after what the kernel holds now
  // is read.
  const std::size_t drained = read_fanotify();
  update_count();
  return drained;
}

void FanotifyBackend::read_inotify() {
  inotify_.read();
  std::vector<char> mail;
  inotify_.take(mail);
  InotifyRecords records({mail.data(), mail.size()});
  for (InotifyRecord e; records.next(e);) {
    if (e.mask & IN_Q_OVERFLOW) {
      root_maybe_changed();
      continue;
    }
    if (e.wd == root_wd_ && root_present_) {
      if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) root_gone();
      continue;
    }
    if (bool changed; ancestors_.about(e, changed) && changed) root_maybe_changed();
  }
}

std::size_t FanotifyBackend::read_fanotify() {
  const FanotifyMember::Taken taken = group_->take();
  events_.clear();
  const bool whole = decode_fanotify(taken.records, events_);
  for (const FanotifyEvent &e : events_) handle(e);
  if (!whole || taken.lost) sink_.events_lost("", Drop::user);
  // Once for all the records: a root emptied by a burst is looked at once
  // (and one whose entries may have left unheard).
  if (root_entry_left_ || !whole || taken.lost) {
    root_entry_left_ = false;
    if (ancestors_.root_entry_left()) root_maybe_changed();
  }
  drained_ = taken.drained;
  if (!drained_) return 0;
  expire_held(held_.size() > kHeldLimit);
  return events_.size();
}

bool FanotifyBackend::crawl(std::size_t budget) {
  if (inotify_.has_mail()) read_inotify();  // routed here by another stream's read
  while (budget > 0 && !queue_.empty()) {
    --budget;
    CrawlItem item = std::move(queue_.back());
    queue_.pop_back();
    scan(item);
  }
  mark_more(budget);
  update_count();
  // A wide folder's subfolders, queued at once, would keep their slots for good.
  if (queue_.empty()) std::vector<CrawlItem>().swap(queue_);
  if (queue_.empty() && !ready_.load(std::memory_order_relaxed))
    ready_.store(true, std::memory_order_release);
  return crawl_pending();
}

void FanotifyBackend::scan(const CrawlItem &item) {
  int fd = open_folder(absolute(item.path), root_.size());
  if (fd < 0) {
    // Gone or replaced before the crawl got to it: its parent's events said so.
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
      sink_.folder_unwatched(item.path, errno);
    return;
  }
  std::string key = folder_handle_key(fd);
  bool ok = !key.empty();
  if (ok && !fs_marked_) ok = group_->mark_folder(fd, key);
  if (!ok && !fs_marked_ && (errno == ENOSPC || errno == ENOMEM) && out_of_marks()) {
    // Back on the whole-file-system mark: this folder is new, since what
    // happened in it was not heard.
    close(fd);
    queue_.push_back({item.path, Crawl::fresh});
    return;
  }
  if (ok) ok = add_file_system(fd, key);
  if (!ok) {
    // A file system without handles, the mark limit: watched no further.
    const int error = errno;
    close(fd);
    sink_.folder_unwatched(item.path, error);
    return;
  }
  HandleCache::Entry &entry = cache_.set_inside(key, item.path);
  entry.marked = !fs_marked_;
  if (item.kind == Crawl::fresh) {
    if (!file_events_) report(entry, false);
  } else if (item.kind == Crawl::initial || item.kind == Crawl::mounted ||
             item.kind == Crawl::remount) {
    const timespec &since = item.kind == Crawl::initial ? start_ : mounted_since_;
    struct stat st;
    if (item.kind == Crawl::remount ||
        (fstat(fd, &st) == 0 && (not_older(st.st_mtim, since) || not_older(st.st_ctim, since)))) {
      // A file-level stream cannot tell which of its entries changed.
      if (file_events_)
        sink_.events_lost(item.path, Drop::user);
      else
        report(entry, false);
    }
  }
  const Crawl child_kind = item.kind == Crawl::remount ? Crawl::mounted : item.kind;
  // A new folder's entries are all new to a file-level stream.
  const bool list_files = file_events_ && item.kind == Crawl::fresh;
  bool listed = folder_only_ || for_each_entry(fd, [&](std::string_view name, bool is_folder) {
                  if (list_files)
                    report_item(item.path, name, FAN_CREATE | (is_folder ? FAN_ONDIR : 0), false);
                  if (!is_folder) return;
                  std::string path = join(item.path, name);
                  if (!excluded_.empty() && is_excluded(excluded_, path)) return;
                  queue_.push_back({std::move(path), child_kind});
                });
  const int error = errno;
  close(fd);
  // Removed once opened (a folder gone reads as ENOENT): its parent's records tell of it.
  if (!listed && error != ENOENT) sink_.folder_unwatched(item.path, error);
}

void FanotifyBackend::rescan(std::string_view folder) {
  if (!root_present_) {
    if (watch_root_) root_maybe_changed();
    return;
  }
  if (folder.empty()) {
    teardown();
    if (!arm(true)) sink_.events_lost("", Drop::user);
    return;
  }
  if (folder_only_) return;  // nothing below the root is watched
  // What the path names has changed: learn it again, and mark the file
  // system now mounted there.
  cache_.removed(folder);
  if (!fs_marked_) {
    // A folder below an earlier mount still to be marked keeps the earlier moment.
    if (queue_.empty()) clock_gettime(CLOCK_REALTIME_COARSE, &mounted_since_);
    queue_.push_back({std::string(folder), Crawl::remount});
    return;
  }
  folder_appeared(std::string(folder));
  int fd = open_folder(absolute(folder), root_.size());
  if (fd < 0) return;
  std::string key = folder_handle_key(fd);
  if (key.empty() || !add_file_system(fd, key))
    sink_.events_lost(folder, Drop::user);
  else
    cache_.set_inside(key, folder);
  close(fd);
  update_count();
}

std::unique_ptr<Backend> make_fanotify_backend(BackendSpec setup, BackendSink &sink,
                                               FanotifyMode mode) {
  return mode == FanotifyMode::filesystem ? make_file_system_mark_backend(std::move(setup), sink)
                                          : make_folder_marks_backend(std::move(setup), sink);
}

}  // namespace platform::fsevents

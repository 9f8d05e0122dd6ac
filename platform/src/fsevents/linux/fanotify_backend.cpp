// The fanotify backend. Each event names a directory by its handle and the
// entry that changed in it; a cache maps handles to folders inside the root
// (or to "outside"), so an event elsewhere costs one lookup.
//
// Two ways of marking: one mark on the whole file system (privileged: no
// crawl, no per-folder kernel state), or a mark per folder, crawled like the
// inotify backend (each folder marked before it is read). The root itself and
// the folders above it are watched with inotify, as the inotify backend does.
// The group itself is the process's, shared with every other stream's
// backend (fanotify_group.h), which hands each backend its own records.
// With Reach::folder only the root is marked (or, on the whole file system,
// only the root's own entries are reported).
//
// A folder removed before its records were read has a handle that no longer
// opens. Its records are held until the record of its own removal (or of the
// rename that took it away), which names the folder's handle as its target,
// tells where it was; so every item of a tree removed at once is named.
#include <fcntl.h>
#include <kernel_records/fanotify_decoder.h>
#include <kernel_records/fanotify_handle_cache.h>
#include <kernel_records/fanotify_handles.h>
#include <kernel_records/folder_reader.h>
#include <limits.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

#include "../backend.h"
#include "../own_group.h"
#include "descriptor_reaper.h"
#include "fanotify_group.h"
#include "fanotify_hand_over.h"
#include "fanotify_held_records.h"
#include "mount_table.h"
#include "shared_ancestor_watch.h"

namespace platform::fsevents {
namespace {

constexpr std::uint32_t kRootMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// How long records wait for the record that places their folder: it is
// queued by the same system call that made their handle stale, moments
// later. Past the cap, the stream is told to rescan.
constexpr std::chrono::nanoseconds kHoldFor = std::chrono::seconds(1);
constexpr std::size_t kHeldLimit = 1 << 19;
constexpr std::size_t kDepartedLimit = 1 << 14;

enum class Crawl : std::uint8_t {
  initial,  // present at start: reported if its times show a change since the start
  fresh,    // appeared later: reported, and so is every folder found in it
  quiet,    // looked at again (the root's return, lost events): not reported
  remount,  // a mount point marked again: reported once marked, since what changed in it
            // between the mount table's news and its mark is not otherwise heard
  mounted,  // below a mount point: reported if its times show a change since that news
};

struct CrawlItem {
  std::string path;
  Crawl kind;
};

// DIRSENTRY_FANOTIFY_QUEUE=bounded gives a whole-file-system group the
// kernel's bounded queue (fs.fanotify.max_queued_events), so that tests and
// operators can provoke an overflow and see its rescan.
bool queue_bounded_by_environment() {
  const char *value = std::getenv("DIRSENTRY_FANOTIFY_QUEUE");
  return value && std::strcmp(value, "bounded") == 0;
}

bool not_older(const timespec &t, const timespec &start) {
  return t.tv_sec > start.tv_sec || (t.tv_sec == start.tv_sec && t.tv_nsec >= start.tv_nsec);
}

std::string join(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty()) path += '/';
  path += name;
  return path;
}

std::string_view parent_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

class FanotifyBackend final : public Backend {
 public:
  FanotifyBackend(BackendSpec setup, BackendSink &sink, FanotifyMode mode)
      : root_(std::move(setup.root)),
        watch_root_(setup.flags & kFSEventStreamCreateFlagWatchRoot),
        whole_fs_(mode == FanotifyMode::filesystem),
        folder_only_(setup.reach == Reach::folder),
        file_events_(setup.flags & kFSEventStreamCreateFlagFileEvents),
        excluded_(std::move(setup.excluded)),
        sink_(sink),
        pace_(hand_over_mark_cap()) {}
  ~FanotifyBackend() override;

  const char *name() const override { return whole_fs_ ? "fanotify-filesystem" : "fanotify-marks"; }
  FSEventStreamCreateFlags honoured_flags() const override {
    return kFSEventStreamCreateFlagIgnoreSelf | kFSEventStreamCreateFlagMarkSelf;
  }
  bool start() override;
  std::vector<int> descriptors() const override { return {group_->wake_fd(), inotify_, timer_}; }
  bool read_events() override;
  bool crawl_pending() const override {
    return !queue_.empty() || (hand_over_ == HandOver::crawling &&
                               (hand_over_queue_.empty() || pace_.allowance(1) > 0));
  }
  bool crawl(std::size_t budget) override;
  void rescan(std::string_view folder) override;
  long watched_folders() const override { return watched_.load(std::memory_order_relaxed); }
  bool is_ready() const override { return ready_.load(std::memory_order_acquire); }

 private:
  struct FileSystem {
    std::string fsid;
    int fd;  // a folder on it, for open_by_handle_at
  };

  bool arm(bool again);
  void teardown();
  bool add_file_system(int fd, const std::string &key);
  void mark_mounts_below();
  bool read_fanotify();
  void read_inotify();
  void handle(const FanotifyEvent &e);
  void learn_root_parent();
  void handle_rename(const FanotifyEvent &e, bool self);
  enum class Place { inside, outside, gone };
  HandleCache::Entry *lookup(const FanotifyDir &dir, Place &place);
  void hold(std::string_view dir_key, std::string_view name, std::uint64_t mask, bool self,
            std::string_view target);
  void place(std::string_view key, std::string_view path);
  void discard(std::string_view key);
  void deliver(std::string_view folder, const HeldRecords::Record &record);
  void expire_held(bool all);
  void arm_timer(std::chrono::nanoseconds after);
  void depart(std::string_view key) {
    // Forgetting them costs a rescan at worst, never a loss.
    if (departed_.size() >= kDepartedLimit) departed_.clear();
    departed_.emplace(key);
  }
  void report(HandleCache::Entry &entry, bool self);
  void report_item(std::string_view folder, std::string_view name, std::uint64_t mask, bool self);
  void root_gone();
  void root_maybe_changed();
  void scan(const CrawlItem &item);
  void hand_over_step(const std::string &path);
  void finish_hand_over();
  void abandon_hand_over();
  void back_to_file_system_mark();
  std::string absolute(std::string_view path) const {
    if (path.empty()) return root_;
    std::string full(root_.size() > 1 ? root_ : std::string());
    full += '/';
    full += path;
    return full;
  }
  // Whether changes in `folder` (relative to the root) are this backend's to report.
  bool reaches(std::string_view folder) const { return !folder_only_ || folder.empty(); }
  // Where a folder this backend marked is now, for its mark to be removed.
  std::string path_of(std::string_view key) {
    const HandleCache::Entry *e = cache_.find(key);
    return e && e->inside() ? absolute(e->path()) : std::string();
  }
  FanotifyMember::PathOf paths() {
    return [this](std::string_view key) { return path_of(key); };
  }
  void update_count() {
    watched_.store(static_cast<long>(cache_.inside_count()), std::memory_order_relaxed);
  }

  const std::string root_;
  const bool watch_root_;
  const bool whole_fs_;
  const bool folder_only_;
  const bool file_events_;
  const std::vector<std::string> excluded_;
  BackendSink &sink_;
  std::unique_ptr<FanotifyMember> group_;  // the process's group, for this kind of mark
  int inotify_ = -1;
  int timer_ = -1;  // due when the records held longest have waited enough
  pid_t self_ = 0;
  HandleCache cache_;
  std::vector<FileSystem> file_systems_;
  std::vector<CrawlItem> queue_;  // a stack: new folders are looked at first
  std::vector<AncestorWatch> ancestors_;
  std::vector<FanotifyEvent> events_;
  HeldRecords held_;
  // Folders that left the tree by a rename, by their own key.
  std::unordered_set<std::string> departed_;
  // Folders inside replaced by a folder renamed over them: the kernel names
  // no target for what it removes that way, so records held for a folder
  // never placed, before the rename was read, may be theirs.
  struct Replaced {
    std::string path;
    HeldRecords::Clock::time_point at;
  };
  std::vector<Replaced> replaced_;
  int root_wd_ = -1;
  std::string real_root_;  // the root through its links, as the kernel names it
  // Under a whole-file-system mark, the root's own rename comes in the same
  // queue as what happens in it afterwards, so it is seen in its place:
  // the handle of the folder holding the root, and the root's name there.
  std::string root_parent_key_;
  std::string root_name_;
  timespec start_{};
  // When the mount table last told of a mount below the root, or earlier
  // while folders below an earlier one are still to be marked.
  timespec mounted_since_{};
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  bool root_present_ = false;
  std::atomic<long> watched_{0};
  std::atomic<bool> ready_{false};
  bool drained_ = false;  // the last read of the fanotify queue emptied it
  // The whole-file-system mark is on: until the tree is handed over to marks
  // per folder, or for good when it could not be.
  bool fs_marked_ = false;
  enum class HandOver : std::uint8_t { off, crawling, done, abandoned };
  HandOver hand_over_ = HandOver::off;
  std::vector<std::string> hand_over_queue_;  // folders still to be marked
  HandOverPace pace_;
};

FanotifyBackend::~FanotifyBackend() {
  if (group_) group_->release_all(paths());
  for (const FileSystem &fs : file_systems_) close(fs.fd);
  if (timer_ >= 0) close(timer_);
  if (inotify_ >= 0) close_soon(inotify_);
}

bool FanotifyBackend::start() {
  // The target's own handle places the records of a folder removed before
  // they were read.
  unsigned init = FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME_TARGET | FAN_CLOEXEC | FAN_NONBLOCK;
  // A mark on a whole file system sees all of its traffic: a bounded queue
  // would overflow with changes far from the root and make clients rescan a
  // quiet tree. The reader drops those changes after one lookup each.
  if (whole_fs_ && !queue_bounded_by_environment()) init |= FAN_UNLIMITED_QUEUE;
  // One group per kind for the process: a limit reached is said once.
  group_ = FanotifyMember::join(init);
  if (!group_) {
    if (errno == EMFILE)
      warn_limit_once("fanotify groups", "fs.fanotify.max_user_groups",
                      "streams that cannot have one use inotify, or fail when one is forced");
    return false;
  }
  inotify_ = new_inotify_instance();
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (inotify_ < 0 || timer_ < 0) return false;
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
  fs_marked_ = whole_fs_;
  if (watch_root_ && root_.size() > 1) watch_ancestors(inotify_, root_, ancestors_);
  int fd = open_folder(root_, root_.size());
  // Not there (yet): like the inotify backend, nothing to mark until it is.
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR;
  struct stat st;
  std::string key = folder_handle_key(fd);
  char *real = realpath(root_.c_str(), nullptr);
  bool ok = real && fstat(fd, &st) == 0 && !key.empty();
  if (ok) real_root_ = real;
  std::free(real);
  if (ok) group_->set_root(real_root_);
  if (ok && fs_marked_) {
    ok = add_file_system(fd, key);
    learn_root_parent();
  } else if (ok) {
    ok = group_->mark_folder(fd, key);
  }
  if (ok) {
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    root_wd_ = inotify_add_watch(inotify_, proc, kRootMask);
  }
  close(fd);
  if (!ok) {
    teardown();
    return false;
  }
  root_present_ = true;
  root_dev_ = st.st_dev;
  root_ino_ = st.st_ino;
  cache_.set_inside(key, "");
  if (!whole_fs_) {
    queue_.push_back({"", again ? Crawl::quiet : Crawl::initial});
  } else {
    if (!folder_only_) mark_mounts_below();
    if (hand_over_enabled()) {
      hand_over_ = HandOver::crawling;
      hand_over_queue_.assign(1, "");
      pace_.restart();
    }
  }
  update_count();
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

void FanotifyBackend::mark_mounts_below() {
  int info = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (info < 0) return;
  MountTable table;
  table.read(info);
  close(info);
  const std::string prefix = real_root_.size() > 1 ? real_root_ + "/" : real_root_;
  for (const std::string &point : table.mounted()) {
    if (point.size() <= prefix.size() || point.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string below = point.substr(prefix.size());
    if (!excluded_.empty() && is_excluded(excluded_, below)) continue;
    rescan(below);
  }
}

void FanotifyBackend::teardown() {
  if (group_) group_->release_all(paths());
  for (const AncestorWatch &a : ancestors_) inotify_rm_watch(inotify_, a.wd);
  ancestors_.clear();
  if (root_wd_ >= 0) inotify_rm_watch(inotify_, root_wd_);
  root_wd_ = -1;
  for (const FileSystem &fs : file_systems_) close(fs.fd);
  file_systems_.clear();
  cache_.clear();
  queue_.clear();
  held_.clear();
  replaced_.clear();
  departed_.clear();
  hand_over_queue_.clear();
  hand_over_ = HandOver::off;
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

bool FanotifyBackend::read_events() {
  // Ask which of the two is ready rather than read both: on a busy tree a
  // wake-up brings a few records, and a read that finds nothing costs as
  // much as one that does.
  // The group's own descriptor too: what the kernel holds may not have been
  // handed out yet, and a flush asks for everything.
  pollfd ready[] = {{group_->wake_fd(), POLLIN, 0},
                    {group_->group_fd(), POLLIN, 0},
                    {inotify_, POLLIN, 0},
                    {timer_, POLLIN, 0}};
  if (poll(ready, 4, 0) < 0) return false;
  const bool fanotify = ready[0].revents || ready[1].revents;
  const bool inotify = ready[2].revents, timer = ready[3].revents;
  // The root's own watch first: once it has moved away, what happened in it
  // is no longer inside the stream's folder.
  if (inotify) read_inotify();
  if (timer) {
    std::uint64_t expirations;
    [[maybe_unused]] ssize_t r = read(timer_, &expirations, sizeof expirations);
  }
  // Held records are given up only after what the kernel holds now is read.
  const bool trickle = (fanotify || timer) && read_fanotify();
  update_count();
  return trickle;
}

void FanotifyBackend::read_inotify() {
  alignas(inotify_event) char buf[16 * 1024];
  for (;;) {
    ssize_t n = read(inotify_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t off = 0; off < n;) {
      const auto *e = reinterpret_cast<const inotify_event *>(buf + off);
      off += sizeof(inotify_event) + e->len;
      std::string_view name = e->len ? std::string_view(e->name, strnlen(e->name, e->len)) : "";
      if (e->mask & IN_Q_OVERFLOW) {
        root_maybe_changed();
        continue;
      }
      if (e->wd == root_wd_ && root_present_) {
        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) root_gone();
        continue;
      }
      for (const AncestorWatch &a : ancestors_) {
        if (a.wd != e->wd) continue;
        if (name == a.next) root_maybe_changed();
        break;
      }
    }
  }
}

bool FanotifyBackend::read_fanotify() {
  const FanotifyMember::Taken taken = group_->take();
  events_.clear();
  const bool whole = decode_fanotify(taken.records, events_);
  for (const FanotifyEvent &e : events_) handle(e);
  if (!whole || taken.lost) sink_.events_lost("", Drop::user);
  drained_ = taken.drained;
  if (!drained_) return false;
  expire_held(held_.size() > kHeldLimit);
  return !events_.empty() && events_.size() < kTrickleRecords;
}

void FanotifyBackend::handle(const FanotifyEvent &e) {
  if (e.fd >= 0) close(e.fd);
  if (e.mask & FAN_Q_OVERFLOW) {
    sink_.events_lost("", Drop::kernel);
    // Renames may have been among the lost: learn every handle again. What
    // was held is covered by the rescan.
    cache_.clear();
    held_.clear();
    replaced_.clear();
    if (!fs_marked_ && root_present_) queue_.push_back({"", Crawl::quiet});
    // The marks placed are still there; those of folders renamed meanwhile
    // are found again by crawling it all.
    if (hand_over_ == HandOver::crawling) hand_over_queue_.assign(1, "");
    return;
  }
  if (!root_present_) return;
  const bool self = e.pid == self_ || made_by_own_group(e.pid);
  if (e.mask & FAN_RENAME) {
    handle_rename(e, self);
    return;
  }
  if (e.dir.key.empty()) return;
  // A folder's removal names the folder as its target: the records held for it can be placed.
  const bool folder_removed = (e.mask & FAN_ONDIR) && (e.mask & FAN_DELETE);
  const std::string_view target = folder_removed ? e.target : std::string_view();
  Place where;
  HandleCache::Entry *entry = lookup(e.dir, where);
  if (!entry) {
    if (where == Place::outside && hand_over_ == HandOver::crawling) pace_.foreign_record();
    if (where == Place::gone)
      hold(e.dir.key, e.dir.name.empty() ? "." : e.dir.name, e.mask, self, target);
    else if (!target.empty())
      discard(target);
    return;
  }
  if (!target.empty()) place(target, join(entry->path(), e.dir.name));
  if (e.dir.name.empty() || e.dir.name == ".") {
    // The folder itself (its attributes): reported in the folder holding it.
    if (file_events_) {
      const std::string_view path = entry->path();
      const std::string_view parent = parent_of(path);
      report_item(parent, path.empty() ? path : path.substr(parent.empty() ? 0 : parent.size() + 1),
                  e.mask | FAN_ONDIR, self);
    } else if (!entry->path().empty() && reaches(parent_of(entry->path()))) {
      sink_.folder_changed(parent_of(entry->path()), self);
    }
    return;
  }
  if (file_events_)
    report_item(entry->path(), e.dir.name, e.mask, self);
  else
    report(*entry, self);
  if (!(e.mask & FAN_ONDIR)) return;
  if (e.mask & FAN_CREATE) {
    // With a mark per folder, a new folder needs its own before anything in
    // it can be seen.
    if (!folder_only_) {
      std::string path = join(entry->path(), e.dir.name);
      if (!excluded_.empty() && is_excluded(excluded_, path)) return;
      if (!fs_marked_)
        queue_.push_back({std::move(path), Crawl::fresh});
      else if (hand_over_ == HandOver::crawling)
        hand_over_queue_.push_back(std::move(path));
    }
  } else if (e.mask & FAN_DELETE) {
    cache_.removed(join(entry->path(), e.dir.name));
  }
}

void FanotifyBackend::learn_root_parent() {
  root_parent_key_.clear();
  root_name_.clear();
  const std::size_t slash = real_root_.rfind('/');
  if (real_root_.size() <= 1 || slash == std::string::npos) return;
  const std::string parent = slash == 0 ? "/" : real_root_.substr(0, slash);
  int fd = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  root_parent_key_ = folder_handle_key(fd);
  close(fd);
  // Its records tell of the root's own rename.
  if (!root_parent_key_.empty()) group_->learn(root_parent_key_);
  if (!root_parent_key_.empty()) root_name_ = real_root_.substr(slash + 1);
}

void FanotifyBackend::handle_rename(const FanotifyEvent &e, bool self) {
  // The root itself moved away: what follows in this queue happened in a
  // folder the root's path no longer names, which the root's own watch,
  // read from another queue, may not have said yet.
  if ((e.mask & FAN_ONDIR) && !root_parent_key_.empty() && e.dir.key == root_parent_key_ &&
      e.dir.name == root_name_) {
    root_gone();
    return;
  }
  std::string from, to;
  bool from_inside = false, to_inside = false;
  // A mark per folder names only the sides that are marked.
  std::string from_folder, to_folder;
  Place from_place = Place::outside, to_place = Place::outside;
  if (HandleCache::Entry *old_dir = e.dir.key.empty() ? nullptr : lookup(e.dir, from_place)) {
    if (!file_events_) report(*old_dir, self);
    from_folder = old_dir->path();
    from = join(from_folder, e.dir.name);
    from_inside = true;
  }
  if (HandleCache::Entry *new_dir = e.new_dir.key.empty() ? nullptr : lookup(e.new_dir, to_place)) {
    if (!file_events_) report(*new_dir, self);
    to_folder = new_dir->path();
    to = join(to_folder, e.new_dir.name);
    to_inside = true;
  }
  // What was held for a folder renamed away happened where it was before;
  // an origin already gone is placed once its own removal is read.
  const std::string_view target = (e.mask & FAN_ONDIR) ? e.target : std::string_view();
  if (from_inside && !target.empty())
    place(target, from);
  else if (from_place == Place::gone)
    hold(e.dir.key, e.dir.name, FAN_RENAME | (e.mask & FAN_ONDIR), self, target);
  else if (!target.empty())
    discard(target);
  if (file_events_) {
    const std::uint64_t dir = e.mask & FAN_ONDIR;
    const bool from_seen = from_inside && reaches(from_folder);
    const bool to_seen = to_inside && reaches(to_folder);
    if (from_seen && to_seen)
      sink_.item_renamed(from_folder, e.dir.name, to_folder, e.new_dir.name, dir, self);
    else if (from_seen)
      report_item(from_folder, e.dir.name, FAN_RENAME | dir, self);
    else if (to_seen)
      report_item(to_folder, e.new_dir.name, FAN_RENAME | dir, self);
  }
  if (!(e.mask & FAN_ONDIR)) return;
  if (to_inside)
    replaced_.push_back({to, HeldRecords::Clock::now()});  // a folder it may have replaced
  if (to_inside && !folder_only_ && (excluded_.empty() || !is_excluded(excluded_, to))) {
    // Not marked yet, it was queued (or looked for in vain) where it was: it
    // is looked for where it went (marking a folder twice changes nothing).
    // Handed over, what happened in it before its mark went unheard: it is
    // crawled as new.
    if (hand_over_ == HandOver::crawling) {
      hand_over_queue_.push_back(to);
    } else if (!fs_marked_ && from_inside) {
      const HandleCache::Entry *moved = target.empty() ? nullptr : cache_.find(target);
      if (!moved || !moved->marked)
        queue_.push_back({to, whole_fs_ ? Crawl::fresh : Crawl::initial});
    }
  }
  if (to_inside && !fs_marked_ && !excluded_.empty() && is_excluded(excluded_, to)) {
    // Into an excluded folder: its marks stay, and the stream drops what they report.
    cache_.removed(from_inside ? from : to);
  } else if (from_inside && to_inside) {
    cache_.moved(from, to);
  } else if (from_inside) {
    cache_.removed(from);
    // Its marks go with it: what they report from now on is outside, even
    // once it is gone (and whatever else the cache forgets).
    if (!target.empty()) depart(target);
  } else if (to_inside) {
    if (!target.empty()) departed_.erase(std::string(target));
    // In from outside: whatever was learnt to be outside may be inside now.
    cache_.removed(to);
    cache_.forget_outside();
    if (!folder_only_) queue_.push_back({std::move(to), Crawl::fresh});
  }
}

HandleCache::Entry *FanotifyBackend::lookup(const FanotifyDir &dir, Place &place) {
  place = Place::outside;
  if (HandleCache::Entry *e = cache_.find(dir.key)) {
    if (!e->inside()) return nullptr;
    place = Place::inside;
    return e;
  }
  if (held_.holds(dir.key)) {
    place = Place::gone;
    return nullptr;
  }
  if (departed_.contains(std::string(dir.key))) return nullptr;
  std::string_view fsid = key_fsid(dir.key);
  const FileSystem *fs = nullptr;
  for (const FileSystem &f : file_systems_)
    if (f.fsid == fsid) fs = &f;
  if (!fs) return nullptr;  // a file system not below the root
  std::string path;
  bool below_root = false;
  switch (resolve_handle(fs->fd, dir.handle, root_dev_, root_ino_, path, below_root)) {
    case Resolved::gone:
      place = Place::gone;
      return nullptr;
    case Resolved::unknown:
      // Without the right to open handles, only folders marked by the crawl
      // are known, and those are in the cache already.
      return nullptr;
    case Resolved::path:
      break;
  }
  place = Place::inside;
  if (below_root) return &cache_.set_inside(dir.key, path);
  if (real_root_ == "/" && path.starts_with('/'))
    return &cache_.set_inside(dir.key, std::string_view(path).substr(1));
  if (path == real_root_) return &cache_.set_inside(dir.key, "");
  if (path.size() > real_root_.size() && path[real_root_.size()] == '/' &&
      path.compare(0, real_root_.size(), real_root_) == 0)
    return &cache_.set_inside(dir.key, std::string_view(path).substr(real_root_.size() + 1));
  cache_.set_outside(dir.key);
  place = Place::outside;
  return nullptr;
}

void FanotifyBackend::hold(std::string_view dir_key, std::string_view name, std::uint64_t mask,
                           bool self, std::string_view target) {
  const bool first = held_.empty();
  held_.hold(dir_key, {std::string(name), mask, self, std::string(target)},
             HeldRecords::Clock::now());
  if (first) arm_timer(kHoldFor);
}

void FanotifyBackend::arm_timer(std::chrono::nanoseconds after) {
  itimerspec due{};
  const long long ns = std::max<long long>(1, after.count());
  due.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  due.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  timerfd_settime(timer_, 0, &due, nullptr);
}

void FanotifyBackend::place(std::string_view key, std::string_view path) {
  // A whole tree can come at once: its folders are placed from the top down,
  // each item told before the folder holding it.
  struct Pending {
    std::string key, path;
    std::vector<HeldRecords::Record> records;
    std::size_t next = 0;
  };
  std::vector<Pending> stack;
  stack.push_back({std::string(key), std::string(path), held_.take(key)});
  while (!stack.empty()) {
    Pending &top = stack.back();
    if (top.next == top.records.size()) {
      stack.pop_back();
      continue;
    }
    const HeldRecords::Record &record = top.records[top.next];
    if (!record.target.empty()) {
      // Its own records first, then the record that removed or renamed it.
      std::vector<HeldRecords::Record> inner = held_.take(record.target);
      if (!inner.empty()) {
        std::string inner_path = join(top.path, record.name);
        std::string inner_key = record.target;
        stack.push_back({std::move(inner_key), std::move(inner_path), std::move(inner)});
        continue;
      }
    }
    deliver(top.path, record);
    ++top.next;
  }
}

void FanotifyBackend::discard(std::string_view key) {
  std::vector<std::string> keys{std::string(key)};
  while (!keys.empty()) {
    std::string next = std::move(keys.back());
    keys.pop_back();
    for (HeldRecords::Record &record : held_.take(next))
      if (!record.target.empty()) keys.push_back(std::move(record.target));
  }
}

void FanotifyBackend::deliver(std::string_view folder, const HeldRecords::Record &record) {
  if (record.name == ".") {
    // The folder itself: told in the folder holding it.
    if (folder.empty()) return;
    const std::string_view parent = parent_of(folder);
    if (file_events_)
      report_item(parent, folder.substr(parent.empty() ? 0 : parent.size() + 1),
                  record.mask | FAN_ONDIR, record.self);
    else if (reaches(parent))
      sink_.folder_changed(parent, record.self);
    return;
  }
  if (file_events_)
    report_item(folder, record.name, record.mask, record.self);
  else if (reaches(folder))
    sink_.folder_changed(folder, record.self);
}

void FanotifyBackend::expire_held(bool all) {
  const auto now = HeldRecords::Clock::now();
  const auto oldest = held_.empty() ? now : held_.oldest();
  if (!held_.empty() &&
      held_.expire(all ? HeldRecords::Clock::time_point::max() : now - kHoldFor)) {
    // No record placed them. A folder inside goes by a removal or a rename,
    // whose record places it, or by another folder renamed over it: they
    // may be of the folders so replaced (the records were read first), and
    // otherwise were never inside. Past the cap they may still be placed:
    // the whole root is in doubt.
    for (const Replaced &r : replaced_)
      if (r.at >= oldest && reaches(r.path)) sink_.events_lost(r.path, Drop::user);
    if (all) sink_.events_lost("", Drop::user);
  }
  if (held_.empty()) {
    replaced_.clear();
    return;
  }
  // Records read after a folder was replaced are not its, so a replacement
  // older than every record still held is of no more use, however long
  // folders elsewhere keep vanishing.
  std::erase_if(replaced_, [&](const Replaced &r) { return r.at < held_.oldest(); });
  arm_timer(held_.oldest() + kHoldFor - now);
}

void FanotifyBackend::report_item(std::string_view folder, std::string_view name,
                                  std::uint64_t mask, bool self) {
  if (!reaches(folder)) return;
  FSEventStreamEventFlags flags = 0;
  if (mask & FAN_CREATE) flags |= kFSEventStreamEventFlagItemCreated;
  if (mask & FAN_DELETE) flags |= kFSEventStreamEventFlagItemRemoved;
  if (mask & FAN_RENAME) flags |= kFSEventStreamEventFlagItemRenamed;
  if (mask & FAN_MODIFY) flags |= kFSEventStreamEventFlagItemModified;
  if (mask & FAN_ATTRIB) flags |= kFSEventStreamEventFlagItemInodeMetaMod;
  if (flags) sink_.item_changed(folder, name, flags, mask & FAN_ONDIR, self);
}

void FanotifyBackend::report(HandleCache::Entry &entry, bool self) {
  if (!reaches(entry.path())) return;
  if (!self) {
    // Once per batch is enough for changes by others; this process's own
    // are told each time, as a stream may drop them.
    auto epoch = static_cast<std::uint32_t>(sink_.batch_epoch());
    if (entry.mark == epoch) return;
    entry.mark = epoch;
  }
  sink_.folder_changed(entry.path(), self);
}

bool FanotifyBackend::crawl(std::size_t budget) {
  while (budget > 0 && !queue_.empty()) {
    --budget;
    CrawlItem item = std::move(queue_.back());
    queue_.pop_back();
    scan(item);
  }
  for (std::size_t n = pace_.allowance(budget);
       hand_over_ == HandOver::crawling && n > 0 && !hand_over_queue_.empty(); --n) {
    std::string path = std::move(hand_over_queue_.back());
    hand_over_queue_.pop_back();
    hand_over_step(path);
  }
  if (hand_over_ == HandOver::crawling && hand_over_queue_.empty()) {
    // Only what is read by now can have named a folder still to be marked.
    read_fanotify();
    if (drained_ && hand_over_queue_.empty() && hand_over_ == HandOver::crawling)
      finish_hand_over();
  }
  update_count();
  if (queue_.empty() && !ready_.load(std::memory_order_relaxed))
    ready_.store(true, std::memory_order_release);
  return crawl_pending();
}

void FanotifyBackend::hand_over_step(const std::string &path) {
  int fd = open_folder(absolute(path), root_.size());
  if (fd < 0) return;  // gone: its parent's records told of it
  std::string key = folder_handle_key(fd);
  if (key.empty() || !group_->mark_folder(fd, key) || !pace_.placed()) {
    close(fd);
    abandon_hand_over();
    return;
  }
  cache_.set_inside(key, path).marked = true;
  if (!folder_only_)
    for_each_entry(fd, [&](std::string_view name, bool is_folder) {
      if (!is_folder) return;
      std::string below = join(path, name);
      if (excluded_.empty() || !is_excluded(excluded_, below))
        hand_over_queue_.push_back(std::move(below));
    });
  close(fd);
}

void FanotifyBackend::finish_hand_over() {
  // What the kernel queued before this is still read, once; from here on the
  // stream is one on marks per folder.
  for (const FileSystem &fs : file_systems_) group_->release_file_system(fs.fsid);
  fs_marked_ = false;
  hand_over_ = HandOver::done;
}

void FanotifyBackend::abandon_hand_over() {
  // Too big for marks: the whole-file-system mark, which has heard
  // everything meanwhile, goes on alone.
  group_->release_folders(paths());
  hand_over_queue_.clear();
  hand_over_ = HandOver::abandoned;
}

void FanotifyBackend::back_to_file_system_mark() {
  for (const FileSystem &fs : file_systems_) group_->mark_file_system(fs.fd, fs.fsid);
  fs_marked_ = true;
  abandon_hand_over();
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
  if (!ok && whole_fs_ && !fs_marked_ && (errno == ENOSPC || errno == ENOMEM)) {
    // Handed over, and now out of marks: the whole-file-system mark again,
    // and this folder as new, since what happened in it was not heard.
    close(fd);
    back_to_file_system_mark();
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
  if (hand_over_ == HandOver::crawling) hand_over_queue_.emplace_back(folder);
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

}  // namespace

std::unique_ptr<Backend> make_fanotify_backend(BackendSpec setup, BackendSink &sink,
                                               FanotifyMode mode) {
  return std::make_unique<FanotifyBackend>(std::move(setup), sink, mode);
}

}  // namespace platform::fsevents

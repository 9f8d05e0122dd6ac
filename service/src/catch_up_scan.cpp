#include "catch_up_scan.h"

#include <fcntl.h>
#include <kernel_records/fanotify_handles.h>
#include <linux/openat2.h>
#include <linux/stat.h>
#include <platform/control.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/FSEvents.h"

namespace service {
namespace {

static_assert(kReconstructedFlag == kPlatformEventFlagReconstructed);

// A few threads keep a disk's queue full (and an SSD's several) without
// taking the machine.
constexpr unsigned kThreads = 4;
// A batch is one transaction on the recording thread: small enough that live
// changes wait for it no longer than for a batch of their own.
constexpr std::size_t kBatch = 4096;
constexpr std::size_t kDirBuffer = 64 * 1024;
// ioprio_set's values, which glibc does not declare: the best-effort class
// at its lowest level, below everything but the idle class (which a busy
// disk could starve for good).
constexpr int kIoprioWhoProcess = 1, kIoprioClassBestEffort = 2, kIoprioLowest = 7;
constexpr int kIoprioClassShift = 13;
constexpr int kNicest = 19;

std::int64_t ns_of(const statx_timestamp &t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::string join(const std::string &folder, std::string_view name) {
  std::string path = folder;
  if (path != "/") path += '/';
  path += name;
  return path;
}

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

class Scan {
 public:
  Scan(const CatchUpWindow &window, const std::vector<ItemIdentity> &excluded,
       const CatchUpSink &sink, const std::atomic<bool> &stop)
      : window_(window), excluded_(excluded), sink_(sink), stop_(stop) {}

  bool run(const std::string &tree, CatchUpCount &count, std::string &error);

 private:
  struct Folder {
    std::string relative;  // from the tree; empty for the tree itself
  };

  // A worker's own folders to scan: it takes the last, and hands the first
  // (the largest subtrees) to workers that have none.
  using Stack = std::vector<Folder>;

  void work();
  bool scan_folder(const Folder &folder, std::vector<char> &buffer, Stack &mine,
                   std::vector<Change> &out, CatchUpCount &count);
  void look_at(int dir_fd, const std::string &folder, const std::string &identity,
               const std::string &relative, const char *name, Stack &mine, std::vector<Change> &out,
               CatchUpCount &count);
  void share(Stack &mine);
  bool in_gap(std::int64_t ns) const { return ns > window_.from_ns && ns <= window_.to_ns; }
  bool excluded(const struct statx &st) const;
  bool hand_over(std::vector<Change> &out);
  void fail(const std::string &why);

  const CatchUpWindow &window_;
  const std::vector<ItemIdentity> &excluded_;
  const CatchUpSink &sink_;
  const std::atomic<bool> &stop_;
  std::string tree_;
  int root_fd_ = -1;
  std::uint32_t dev_major_ = 0, dev_minor_ = 0;

  std::mutex mutex_;
  std::condition_variable more_;
  std::deque<Folder> queue_;
  unsigned idle_ = 0;  // workers waiting for folders; all of them: the scan is over
  std::atomic<unsigned> waiting_{0};
  std::atomic<bool> failed_{false};
  unsigned workers_ = kThreads;
  std::string error_;
  CatchUpCount count_;
  std::mutex sink_mutex_;
};

void lower_priority() {
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  // Both apply to the calling thread alone on Linux.
  setpriority(PRIO_PROCESS, static_cast<id_t>(self), kNicest);
  syscall(SYS_ioprio_set, kIoprioWhoProcess, self,
          (kIoprioClassBestEffort << kIoprioClassShift) | kIoprioLowest);
}

bool Scan::excluded(const struct statx &st) const {
  const dev_t dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  return std::any_of(excluded_.begin(), excluded_.end(), [&](const ItemIdentity &item) {
    return item.device == dev && item.inode == st.stx_ino;
  });
}

void Scan::fail(const std::string &why) {
  std::lock_guard lock(mutex_);
  if (!failed_) error_ = why;
  failed_ = true;
  more_.notify_all();
}

bool Scan::hand_over(std::vector<Change> &out) {
  if (out.empty()) return true;
  std::vector<Change> batch;
  batch.swap(out);
  std::lock_guard lock(sink_mutex_);
  if (sink_(std::move(batch))) return true;
  fail("its changes could not be recorded");
  return false;
}

void Scan::look_at(int dir_fd, const std::string &folder, const std::string &identity,
                   const std::string &relative, const char *name, Stack &mine,
                   std::vector<Change> &out, CatchUpCount &count) {
  struct statx st;
  constexpr unsigned kWanted = STATX_TYPE | STATX_INO | STATX_CTIME | STATX_MTIME | STATX_BTIME;
  if (statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kWanted, &st) != 0) {
    // Gone since the folder was read: that removal is recorded live.
    if (errno != ENOENT) fail(join(folder, name) + ": " + std::strerror(errno));
    return;
  }
  ++count.items;
  if (excluded(st)) return;
  const bool has_birth = st.stx_mask & STATX_BTIME;
  const std::int64_t ctime = ns_of(st.stx_ctime), btime = has_birth ? ns_of(st.stx_btime) : 0;
  const bool born = has_birth && in_gap(btime);
  const bool folder_type = S_ISDIR(st.stx_mode);
  if (folder_type) {
    // Another file system mounted here is not this one's to scan.
    if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT &&
         st.stx_attributes & STATX_ATTR_MOUNT_ROOT) ||
        st.stx_dev_major != dev_major_ || st.stx_dev_minor != dev_minor_)
      return;
    mine.push_back({relative.empty() ? std::string(name) : relative + "/" + name});
    const std::uint32_t dir = kFSEventStreamEventFlagItemIsDir | kReconstructedFlag;
    if (born) {
      out.push_back({folder, name, dir | kFSEventStreamEventFlagItemCreated, btime, identity});
      ++count.changes;
    } else if (ctime > window_.from_ns && !(has_birth && btime > window_.to_ns)) {
      // Entries may have gone from it, or come and gone; or its own
      // metadata changed. Changed again since, it may still have lost
      // entries in the gap.
      out.push_back({join(folder, name), "", dir | kFSEventStreamEventFlagMustScanSubDirs,
                     std::min(ctime, window_.to_ns)});
      ++count.rescans;
    }
    return;
  }
  // A later change of its own was recorded live; one born in the gap is told
  // as created even so.
  if (!born && !in_gap(ctime)) return;
  std::uint32_t flags = kReconstructedFlag;
  if (S_ISLNK(st.stx_mode))
    flags |= kFSEventStreamEventFlagItemIsSymlink;
  else
    flags |= kFSEventStreamEventFlagItemIsFile;
  if (born)
    flags |= kFSEventStreamEventFlagItemCreated;
  else if (ns_of(st.stx_mtime) > window_.from_ns)
    flags |= kFSEventStreamEventFlagItemModified;
  else
    flags |= kFSEventStreamEventFlagItemInodeMetaMod;
  out.push_back({folder, name, flags, born ? btime : std::min(ctime, window_.to_ns), identity});
  ++count.changes;
}

bool Scan::scan_folder(const Folder &folder, std::vector<char> &buffer, Stack &mine,
                       std::vector<Change> &out, CatchUpCount &count) {
  int fd;
  if (folder.relative.empty()) {
    fd = fcntl(root_fd_, F_DUPFD_CLOEXEC, 0);
  } else {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
    fd =
        static_cast<int>(syscall(SYS_openat2, root_fd_, folder.relative.c_str(), &how, sizeof how));
  }
  const std::string path = folder.relative.empty() ? tree_ : join(tree_, folder.relative);
  if (fd < 0) {
    // Removed, or replaced by a link or a mount, since it was seen: that is
    // a change after the gap, recorded live.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EXDEV) return true;
    fail(path + ": " + std::strerror(errno));
    return false;
  }
  // Which folder this is, so that its changes are told only while it is.
  const std::string identity = platform::fsevents::folder_handle_key(fd);
  bool ok = true;
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      ok = errno == ENOENT;  // the folder was removed while being read
      if (!ok) fail(path + ": " + std::strerror(errno));
      break;
    }
    for (long at = 0; at < n;) {
      const auto *entry = reinterpret_cast<const LinuxDirent64 *>(buffer.data() + at);
      at += entry->d_reclen;
      const char *name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      look_at(fd, path, identity, folder.relative, name, mine, out, count);
    }
    if (out.size() >= kBatch && !hand_over(out)) {
      ok = false;
      break;
    }
  }
  close(fd);
  return ok;
}

void Scan::share(Stack &mine) {
  std::lock_guard lock(mutex_);
  const std::size_t given = std::min<std::size_t>(idle_, mine.size() - 1);
  for (std::size_t i = 0; i < given; ++i) queue_.push_back(std::move(mine[i]));
  mine.erase(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(given));
  more_.notify_all();
}

void Scan::work() {
  lower_priority();
  std::vector<char> buffer(kDirBuffer);
  std::vector<Change> out;
  CatchUpCount count;
  Stack mine;
  for (;;) {
    if (mine.empty()) {
      std::unique_lock lock(mutex_);
      ++idle_;
      waiting_ = idle_;
      if (idle_ == workers_) more_.notify_all();
      more_.wait(lock, [&] { return failed_ || !queue_.empty() || idle_ == workers_; });
      if (failed_ || queue_.empty()) break;
      --idle_;
      waiting_ = idle_;
      mine.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    if (stop_) fail("the service stopped");
    if (failed_) break;
    const Folder folder = std::move(mine.back());
    mine.pop_back();
    scan_folder(folder, buffer, mine, out, count);
    // Only when another worker has nothing: handing over costs a wake-up.
    if (waiting_ > 0 && mine.size() > 1) share(mine);
  }
  std::unique_lock lock(mutex_);
  const bool handing = !failed_;
  lock.unlock();
  if (handing) hand_over(out);
  lock.lock();
  count_.items += count.items;
  count_.changes += count.changes;
  count_.rescans += count.rescans;
}

bool Scan::run(const std::string &tree, CatchUpCount &count, std::string &error) {
  tree_ = tree;
  root_fd_ = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct statx root;
  constexpr unsigned kWanted = STATX_TYPE | STATX_CTIME;
  if (root_fd_ < 0 || statx(root_fd_, "", AT_EMPTY_PATH, kWanted, &root) != 0) {
    error = tree + ": " + std::strerror(errno);
    if (root_fd_ >= 0) close(root_fd_);
    return false;
  }
  dev_major_ = root.stx_dev_major;
  dev_minor_ = root.stx_dev_minor;
  // The tree itself: what it lost directly is known no better than for
  // any other folder.
  std::vector<Change> out;
  if (ns_of(root.stx_ctime) > window_.from_ns) {
    out.push_back({tree, "",
                   kFSEventStreamEventFlagItemIsDir | kFSEventStreamEventFlagMustScanSubDirs |
                       kReconstructedFlag,
                   std::min(ns_of(root.stx_ctime), window_.to_ns),
                   platform::fsevents::folder_handle_key(root_fd_)});
    ++count_.rescans;
  }
  queue_.push_back({""});
  std::vector<std::thread> threads;
  try {
    for (unsigned i = 0; i < kThreads; ++i) threads.emplace_back([this] { work(); });
  } catch (const std::system_error &) {
    // Fewer workers do the same work.
    std::lock_guard lock(mutex_);
    workers_ = static_cast<unsigned>(threads.size());
    more_.notify_all();
  }
  for (std::thread &t : threads) t.join();
  if (threads.empty()) fail("no thread to scan it");
  if (!failed_) hand_over(out);
  close(root_fd_);
  count.items += count_.items;
  count.changes += count_.changes;
  count.rescans += count_.rescans;
  if (failed_) error = tree + ": " + error_;
  return !failed_;
}

}  // namespace

bool catch_up_scan(const std::string &tree, const CatchUpWindow &window,
                   const std::vector<ItemIdentity> &excluded, const CatchUpSink &sink,
                   const std::atomic<bool> &stop, CatchUpCount &count, std::string &error) {
  return Scan(window, excluded, sink, stop).run(tree, count, error);
}

}  // namespace service

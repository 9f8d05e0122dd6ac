#include "change_recorder.h"

#include <fcntl.h>
#include <kernel_records/fanotify_handles.h>
#include <kernel_records/fanotify_masks.h>
#include <kernel_records/read_buffer.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "event_ids.h"
#include "platform/FSEvents.h"

namespace service {
namespace {

using platform::fsevents::fanotify_item_changes;
using platform::fsevents::FanotifyDir;
using platform::fsevents::FanotifyEvent;
using platform::fsevents::kFanotifyEvents;
using platform::fsevents::Resolved;

constexpr int kGroupWaits = 500, kGroupWaitUs = 10'000;
// The folders whose paths are kept between events: at some 300 to 400 bytes
// each, about 3 MiB at most.
constexpr std::size_t kFolderCache = 8 * 1024;

// The item flags of a change, in the streams' own names.
static_assert(fanotify_item_changes(FAN_CREATE) == kFSEventStreamEventFlagItemCreated);
static_assert(fanotify_item_changes(FAN_DELETE) == kFSEventStreamEventFlagItemRemoved);
static_assert(fanotify_item_changes(FAN_ATTRIB) == kFSEventStreamEventFlagItemInodeMetaMod);
static_assert(fanotify_item_changes(FAN_RENAME) == kFSEventStreamEventFlagItemRenamed);
static_assert(fanotify_item_changes(FAN_MODIFY) == kFSEventStreamEventFlagItemModified);

std::uint32_t item_flags(std::uint64_t mask) {
  return fanotify_item_changes(mask) |
         (mask & FAN_ONDIR ? kFSEventStreamEventFlagItemIsDir : kFSEventStreamEventFlagItemIsFile);
}

std::string join(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty()) path += '/';
  path += name;
  return path;
}

std::string absolute(std::string_view relative) { return "/" + std::string(relative); }

}  // namespace

ChangeRecorder::~ChangeRecorder() {
  for (const FileSystem &fs : file_systems_) close(fs.fd);
  if (fan_ >= 0) close(fan_);
}

bool ChangeRecorder::open(std::string &error) {
  // Every change on a kept file system is the service's business: nothing
  // may be dropped for want of queue room.
  constexpr unsigned kInit =
      FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_UNLIMITED_QUEUE | FAN_CLOEXEC | FAN_NONBLOCK;
  fan_ = fanotify_init(kInit, O_RDONLY | O_CLOEXEC);
  // Groups per user are few, and those just let go of are still being
  // closed by the kernel: give them a few seconds.
  for (int wait = 0; fan_ < 0 && errno == EMFILE && wait < kGroupWaits; ++wait) {
    usleep(kGroupWaitUs);
    fan_ = fanotify_init(kInit, O_RDONLY | O_CLOEXEC);
  }
  struct stat root;
  if (fan_ < 0 || stat("/", &root) != 0) {
    error = std::string("fanotify: ") + std::strerror(errno);
    return false;
  }
  root_dev_ = root.st_dev;
  root_ino_ = root.st_ino;
  return true;
}

bool ChangeRecorder::keep(const std::string &path, std::string &error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string key = fd >= 0 ? platform::fsevents::folder_handle_key(fd) : std::string();
  if (fd < 0 || key.empty()) {
    error = path + ": " + (fd < 0 ? std::strerror(errno) : "its file system has no handles");
    if (fd >= 0) close(fd);
    return false;
  }
  const std::string fsid(platform::fsevents::key_fsid(key));
  for (const FileSystem &fs : file_systems_)
    if (fs.fsid == fsid) {
      close(fd);
      return true;
    }
  if (fanotify_mark(fan_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kFanotifyEvents, fd, nullptr) != 0) {
    error = path + ": fanotify mark: " + std::strerror(errno);
    close(fd);
    return false;
  }
  file_systems_.push_back({fsid, fd});
  return true;
}

void ChangeRecorder::lost(const char *why, const std::string &detail) {
  lost_ = true;
  loss_ = detail.empty() ? why : std::string(why) + " (" + detail + ")";
}

bool ChangeRecorder::folder_of(const FanotifyDir &dir, std::string &path) {
  using platform::fsevents::HandleCache;
  if (HandleCache::Entry *e = cache_.find(dir.key)) {
    path.assign(cache_.path(*e));
    return true;
  }
  const std::string_view fsid = platform::fsevents::key_fsid(dir.key);
  const FileSystem *fs = nullptr;
  for (const FileSystem &f : file_systems_)
    if (f.fsid == fsid) fs = &f;
  if (!fs) return false;
  bool below_root = false;
  switch (platform::fsevents::resolve_handle(fs->fd, dir.handle, root_dev_, root_ino_, path,
                                             below_root)) {
    case Resolved::gone:
      stale_ = true;
      return false;
    case Resolved::unknown:
      lost("a folder's handle could not be opened", std::strerror(errno));
      return false;
    case Resolved::path:
      break;
  }
  if (!below_root) {
    if (!path.starts_with('/')) {
      lost("a folder outside this process's file-system root", path);
      return false;
    }
    path.erase(0, 1);
  }
  // Past its bound the cache starts again: each folder then costs one
  // resolution of its handle to learn again.
  if (cache_.size() >= kFolderCache) cache_.clear();
  cache_.set_inside(dir.key, path);
  return true;
}

std::string ChangeRecorder::parent_identity(const std::string &folder, std::string_view key) {
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::string identity;
  // Only once the path is known to be that folder is its ".." its parent.
  if (platform::fsevents::folder_handle_key(fd) == key) {
    const int parent = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent >= 0) {
      identity = platform::fsevents::folder_handle_key(parent);
      close(parent);
    }
  }
  close(fd);
  return identity;
}

void ChangeRecorder::record(const FanotifyEvent &e, std::vector<Change> &out) {
  const std::uint32_t flags = item_flags(e.mask);
  const bool folder = e.mask & FAN_ONDIR;
  if (e.mask & FAN_RENAME) {
    std::string from, to;
    const bool from_known = !e.dir.key.empty() && folder_of(e.dir, from);
    const bool to_known = !e.new_dir.key.empty() && folder_of(e.new_dir, to);
    // Both ends are told, as the event service tells a rename.
    if (from_known)
      out.push_back({absolute(from), std::string(e.dir.name), flags, now_, std::string(e.dir.key)});
    if (to_known)
      out.push_back(
          {absolute(to), std::string(e.new_dir.name), flags, now_, std::string(e.new_dir.key)});
    if (!folder) return;
    if (from_known && to_known) {
      cache_.moved(join(from, e.dir.name), join(to, e.new_dir.name));
    } else if (from_known) {
      removed_.push_back(join(from, e.dir.name));
      cache_.removed(removed_.back());
    }
    return;
  }
  std::string dir;
  if (e.dir.key.empty() || !folder_of(e.dir, dir)) return;
  if (e.dir.name.empty() || e.dir.name == ".") {
    // The folder itself: told in the folder that holds it.
    const std::size_t slash = dir.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : dir.substr(0, slash);
    const std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
    out.push_back({absolute(parent), name, flags | kFSEventStreamEventFlagItemIsDir, now_,
                   parent_identity(absolute(dir), e.dir.key)});
    return;
  }
  out.push_back({absolute(dir), std::string(e.dir.name), flags, now_, std::string(e.dir.key)});
  if (folder && (e.mask & FAN_DELETE)) {
    removed_.push_back(join(dir, e.dir.name));
    cache_.removed(removed_.back());
  }
}

bool ChangeRecorder::read(std::vector<Change> &out, pid_t ignored_pid) {
  const std::span<char> buf = platform::fsevents::read_buffer();
  now_ = realtime_ns();
  lost_ = stale_ = false;
  for (;;) {
    ssize_t n = ::read(fan_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    events_.clear();
    if (!platform::fsevents::decode_fanotify(
            std::string_view(buf.data(), static_cast<std::size_t>(n)), events_))
      lost_ = true;
    for (const FanotifyEvent &e : events_) {
      if (e.fd >= 0) close(e.fd);
      if (e.mask & FAN_Q_OVERFLOW) {
        lost("the kernel's queue overflowed", "");
        cache_.clear();
        continue;
      }
      if (e.pid != ignored_pid) record(e, out);
    }
  }
  // An event in a folder removed before it was read has no path left; the
  // folders removed meanwhile bound where it was.
  if (stale_)
    for (const std::string &path : removed_)
      out.push_back({absolute(path), "",
                     kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagItemIsDir,
                     now_});
  removed_.clear();
  return !lost_;
}

}  // namespace service

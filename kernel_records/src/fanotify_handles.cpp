#include <fcntl.h>
#include <kernel_records/fanotify_handles.h>
#include <kernel_records/folder_reader.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace platform::fsevents {
namespace {

constexpr std::size_t kFsidSize = 8;
constexpr std::size_t kHandleHeaderSize = 8;  // a file_handle's length and type
constexpr std::string_view kDeleted = " (deleted)";
// Tries, a millisecond apart, of a handle refused for want of memory.
constexpr int kHalfBuiltWaits = 20;

struct HandleBuffer {
  alignas(file_handle) unsigned char bytes[sizeof(file_handle) + MAX_HANDLE_SZ];
  file_handle *get() { return reinterpret_cast<file_handle *>(bytes); }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The path of `fd` below the folder (root_dev, root_ino), from the names its
// parents give it; false when the walk reaches the top of the file system
// first (`path` then empty) or loses its way.
bool walk_up(int fd, dev_t root_dev, ino_t root_ino, std::string &path, bool &below_root) {
  std::vector<std::string> names;
  Fd cur(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  struct stat here;
  if (cur.get() < 0 || fstat(cur.get(), &here) != 0) return false;
  for (;;) {
    if (here.st_dev == root_dev && here.st_ino == root_ino) break;
    Fd parent(openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat up;
    if (parent.get() < 0 || fstat(parent.get(), &up) != 0) return false;
    if (up.st_dev == here.st_dev && up.st_ino == here.st_ino) {
      path.clear();  // the top of the file system: not below the root
      below_root = false;
      return true;
    }
    std::string found;
    bool ok = for_each_subfolder(parent.get(), [&](std::string_view name) {
      struct stat st;
      if (found.empty() &&
          fstatat(parent.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          st.st_dev == here.st_dev && st.st_ino == here.st_ino)
        found.assign(name);
    });
    if (!ok || found.empty()) return false;
    names.push_back(std::move(found));
    cur.reset(fcntl(parent.get(), F_DUPFD_CLOEXEC, 0));
    if (cur.get() < 0) return false;
    here = up;
  }
  path.clear();
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += '/';
    path += *it;
  }
  below_root = true;
  return true;
}

}  // namespace

std::string folder_handle_key(int fd) {
  HandleBuffer buf;
  file_handle *fh = buf.get();
  fh->handle_bytes = MAX_HANDLE_SZ;
  int mount_id;
  struct statfs fs;
  if (name_to_handle_at(fd, "", fh, &mount_id, AT_EMPTY_PATH) != 0 || fstatfs(fd, &fs) != 0)
    return {};
  std::string key(kFsidSize + kHandleHeaderSize + fh->handle_bytes, '\0');
  std::memcpy(key.data(), &fs.f_fsid, kFsidSize);
  std::memcpy(key.data() + kFsidSize, fh, kHandleHeaderSize + fh->handle_bytes);
  return key;
}

std::string_view key_fsid(std::string_view key) { return key.substr(0, kFsidSize); }

Resolved resolve_handle(int mount_fd, std::string_view handle, dev_t root_dev, ino_t root_ino,
                        std::string &path, bool &below_root) {
  below_root = false;
  HandleBuffer buf;
  if (handle.size() < kHandleHeaderSize || handle.size() > kHandleHeaderSize + MAX_HANDLE_SZ)
    return Resolved::unknown;
  std::memcpy(buf.bytes, handle.data(), handle.size());
  // The record's length field is what the bytes say, however it was aligned.
  buf.get()->handle_bytes = static_cast<unsigned>(handle.size() - kHandleHeaderSize);
  Fd fd(open_by_handle_at(mount_fd, buf.get(), O_PATH | O_CLOEXEC));
  // Under heavy churn the handle of a folder since removed can fail with
  // ENOMEM for a moment: its inode number is being given to a new item, and
  // the file system's lookup of the number meets the half-made inode. Once
  // that is made the handle is stale. Waiting a little tells this from a
  // real shortage of memory, which lasts.
  for (int wait = 0; fd.get() < 0 && errno == ENOMEM && wait < kHalfBuiltWaits; ++wait) {
    const timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
    fd.reset(open_by_handle_at(mount_fd, buf.get(), O_PATH | O_CLOEXEC));
  }
  if (fd.get() < 0) return errno == ESTALE || errno == ENOENT ? Resolved::gone : Resolved::unknown;
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd.get());
  char link[PATH_MAX];
  ssize_t n = readlink(proc, link, sizeof link);
  if (n < 0 && errno != ENAMETOOLONG) return Resolved::unknown;
  if (n < 0 || static_cast<std::size_t>(n) == sizeof link) {
    if (walk_up(fd.get(), root_dev, root_ino, path, below_root)) return Resolved::path;
    // A folder removed while its parents were read has no path to give.
    struct stat st;
    return fstat(fd.get(), &st) == 0 && st.st_nlink == 0 ? Resolved::gone : Resolved::unknown;
  }
  path.assign(link, static_cast<std::size_t>(n));
  if (path.ends_with(kDeleted)) {
    // Removed, unless that really is its name.
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || st.st_nlink == 0) return Resolved::gone;
  }
  return Resolved::path;
}

}  // namespace platform::fsevents

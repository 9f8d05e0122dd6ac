/*
 * Opens a folder and gives the caller a descriptor to close, or -1 with errno set, going piece by
 * piece through intermediate descriptors when the path is too long.
 */
#include <kernel_records/folder_reader.h>

#include <cerrno>
#include <climits>
#include <string>

namespace platform::fsevents {

int open_folder(std::string_view path, std::size_t follow_prefix) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // A symlink as the final component is refused only when the path is longer than follow_prefix
  // bytes.
  const int last = path.size() > follow_prefix ? O_NOFOLLOW : 0;
  if (path.size() < PATH_MAX) return open(std::string(path).c_str(), kFlags | last);
  // Too long for one call: open it in pieces, each shorter than the kernel's
  // limit and cut at a slash.
  int fd = AT_FDCWD;
  std::string piece;
  while (!path.empty()) {
    std::size_t cut = path.size();
    if (cut >= PATH_MAX) {
      cut = path.rfind('/', PATH_MAX - 1);
      if (cut == 0 || cut == std::string_view::npos) {
        if (fd != AT_FDCWD) close(fd);
        errno = ENAMETOOLONG;
        return -1;
      }
    }
    piece.assign(path.substr(0, cut));
    // A slash left in front would make the rest absolute, and openat would ignore fd.
    path.remove_prefix(cut);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    int next = openat(fd, piece.c_str(), kFlags | (path.empty() ? last : 0));
    // Saved because close may overwrite errno.
    int saved = errno;
    if (fd != AT_FDCWD) close(fd);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    fd = next;
  }
  return fd;
}

}  // namespace platform::fsevents

/*
 * Reads raw directory records into the caller's buffer and hands each name to the callback;
 * for_each_subfolder() is the same loop with a filter. Reading starts at the descriptor's current
 * offset, so a second listing needs it rewound.
 */
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace platform::fsevents {

namespace folder_reader_detail {
struct Dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};
}  // namespace folder_reader_detail

template <class F>
bool for_each_entry(int fd, std::span<char> buffer, F &&f) {
  using namespace folder_reader_detail;
  char *buf = buffer.data();
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, buffer.size());
    if (n < 0) return false;
    if (n == 0) return true;
    for (long off = 0; off < n;) {
      const auto *d = reinterpret_cast<const Dirent64 *>(buf + off);
      // Stepped before anything can skip the entry, or a `continue` would meet the same record
      // forever.
      off += d->d_reclen;
      const char *name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        // An entry that cannot be examined, such as one removed since the read, is passed over
        // without failing the listing.
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      f(std::string_view(name, std::strlen(name)), type == DT_DIR);
    }
  }
}

template <class F>
bool for_each_subfolder(int fd, std::span<char> buffer, F &&f) {
  return for_each_entry(fd, buffer, [&f](std::string_view name, bool is_folder) {
    if (is_folder) f(name);
  });
}

}  // namespace platform::fsevents

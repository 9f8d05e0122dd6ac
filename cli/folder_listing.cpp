#include "folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace dirsentry_cli {

bool list_subfolders(const std::string &path, std::vector<std::string> &names) {
  names.clear();
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each read.
    errno = 0;
    dirent *entry = readdir(dir);
    if (entry == nullptr) break;
    const char *name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    bool is_folder = entry->d_type == DT_DIR;
    // Some file systems give no type; then the entry itself is examined, without following links.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_folder = fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_folder) names.emplace_back(name);
  }
  // Saved because closedir may change errno.
  int read_error = errno;
  closedir(dir);
  errno = read_error;
  return read_error == 0;
}

}  // namespace dirsentry_cli

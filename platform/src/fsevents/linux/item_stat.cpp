#include "item_stat.h"

#include <fcntl.h>
#include <kernel_records/folder_reader.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::fsevents {

FSEventStreamEventFlags ItemStat::type(std::string_view folder, std::size_t follow_prefix,
                                       std::string_view name, bool is_dir, std::uint64_t &inode) {
  struct stat st;
  bool found;
  if (folder != folder_) {
    // A first change in this folder: looked up by its path, which costs one
    // call; the folder is opened only when a second one follows.
    forget();
    folder_.assign(folder);
    path_.assign(folder);
    if (!name.empty()) {
      if (path_.size() > 1) path_ += '/';
      path_.append(name);
    }
    found =
        path_.size() < PATH_MAX ? lstat(path_.c_str(), &st) == 0 : lookup(name, st, follow_prefix);
  } else {
    found = lookup(name, st, follow_prefix);
  }
  if (!found) {
    inode = 0;
    return is_dir ? kFSEventStreamEventFlagItemIsDir : kFSEventStreamEventFlagItemIsFile;
  }
  inode = st.st_ino;
  if (S_ISDIR(st.st_mode)) return kFSEventStreamEventFlagItemIsDir;
  FSEventStreamEventFlags type = S_ISLNK(st.st_mode) ? kFSEventStreamEventFlagItemIsSymlink
                                                     : kFSEventStreamEventFlagItemIsFile;
  if (st.st_nlink > 1) type |= kFSEventStreamEventFlagItemIsHardlink;
  return type;
}

bool ItemStat::lookup(std::string_view name, struct stat &st, std::size_t follow_prefix) {
  if (fd_ < 0) fd_ = open_folder(folder_, follow_prefix);
  if (fd_ < 0) return false;
  path_.assign(name);
  // The empty path (the folder itself) costs the kernel more: only for it.
  const int how = AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0);
  return fstatat(fd_, path_.c_str(), &st, how) == 0;
}

void ItemStat::forget() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  folder_.clear();
}

}  // namespace platform::fsevents

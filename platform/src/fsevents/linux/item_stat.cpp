#include "item_stat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "folder_reader.h"

namespace platform::fsevents {

FSEventStreamEventFlags ItemStat::type(std::string_view folder, std::size_t follow_prefix,
                                       std::string_view name, bool is_dir, std::uint64_t &inode) {
  if (fd_ < 0 || folder != folder_) {
    forget();
    fd_ = open_folder(folder, follow_prefix);
    folder_.assign(folder);
  }
  struct stat st;
  name_.assign(name);
  // The empty path (the folder itself) costs the kernel more: only for it.
  const int how = AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0);
  if (fd_ < 0 || fstatat(fd_, name_.c_str(), &st, how) != 0) {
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

void ItemStat::forget() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  folder_.clear();
}

}  // namespace platform::fsevents

// What a file-level stream's item is (file, folder, symbolic link, hard
// link) and its inode, from what is on disk now. A lone change is looked up
// by its path; once a second comes in the same folder, relative to an open
// descriptor of the folder, kept while changes come in it, so that a burst
// in one folder costs one name lookup per item rather than a walk of the
// whole path.
#pragma once

#include <platform/FSEvents.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::fsevents {

class ItemStat {
 public:
  ItemStat() = default;
  ItemStat(const ItemStat &) = delete;
  ItemStat &operator=(const ItemStat &) = delete;
  ~ItemStat() { forget(); }

  // The type flags of `name` in the folder `folder` (absolute; symbolic links
  // followed only in its first `follow_prefix` bytes), or of the folder
  // itself when `name` is empty. An item gone already (or out of reach) takes
  // its type from `is_dir`, the kernel's word, and inode 0.
  FSEventStreamEventFlags type(std::string_view folder, std::size_t follow_prefix,
                               std::string_view name, bool is_dir, std::uint64_t &inode);
  // Folders may have moved, or been mounted on: look them up afresh.
  void forget();

 private:
  // `name` in the folder, through its descriptor (opened now if need be).
  bool lookup(std::string_view name, struct stat &st, std::size_t follow_prefix);

  std::string folder_;  // the folder of the last lookup
  std::string path_;    // NUL-terminated for the call
  int fd_ = -1;
};

}  // namespace platform::fsevents

// What a file-level stream's item is (file, folder, symbolic link, hard
// link) and its inode, from what is on disk now. Looked up relative to an
// open descriptor of the item's folder, kept while changes come in the same
// folder, so that a burst in one folder costs one name lookup per item
// rather than a walk of the whole path.
#pragma once

#include <platform/FSEvents.h>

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
  std::string folder_;
  std::string name_;  // NUL-terminated for the call
  int fd_ = -1;
};

}  // namespace platform::fsevents

// The inodes a file-level stream has learnt of its items, by path, so that
// a removal or a rename, whose item is gone by the time the stream looks,
// still carries the inode it had when it was made or last seen. Kept for
// the kMaxPaths paths learnt last; what follows a path (its removal, a
// rename, a folder moved or removed, lost events) keeps the memory true.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::fsevents {

class ItemInodes {
 public:
  static constexpr std::size_t kMaxPaths = 4096;

  void learn(std::string_view path, std::uint64_t inode);
  // 0 when not known.
  std::uint64_t recall(std::string_view path) const;
  void forget(std::string_view path);
  // Every path below the folder `path` (a folder moved: what they named moved with it).
  void forget_below(std::string_view path);
  void clear();

 private:
  struct Entry {
    std::uint64_t inode;
    std::list<std::string>::iterator place;
  };
  std::unordered_map<std::string, Entry> inodes_;
  std::list<std::string> by_age_;  // learnt longest ago first
};

}  // namespace platform::fsevents

/*
 * Keeps a map from path to inode and a list of the same paths in the order learnt; both change
 * together, so an entry's place stays a valid iterator.
 */
#include "item_inodes.h"

namespace platform::fsevents {

void ItemInodes::learn(std::string_view path, std::uint64_t inode) {
  // Zero stands for not known, so it must not overwrite an inode learnt earlier.
  if (!inode) return;
  auto [at, made] = inodes_.try_emplace(std::string(path), Entry{inode, {}});
  if (!made) {
    at->second.inode = inode;
    by_age_.splice(by_age_.end(), by_age_, at->second.place);
    return;
  }
  at->second.place = by_age_.insert(by_age_.end(), at->first);
  if (inodes_.size() > kMaxPaths) {
    inodes_.erase(by_age_.front());
    by_age_.pop_front();
  }
}

std::uint64_t ItemInodes::recall(std::string_view path) const {
  const auto found = inodes_.find(std::string(path));
  return found == inodes_.end() ? 0 : found->second.inode;
}

void ItemInodes::forget(std::string_view path) {
  const auto found = inodes_.find(std::string(path));
  if (found == inodes_.end()) return;
  by_age_.erase(found->second.place);
  inodes_.erase(found);
}

void ItemInodes::forget_below(std::string_view path) {
  for (auto at = by_age_.begin(); at != by_age_.end();) {
    const std::string &known = *at;
    // The slash keeps siblings out: for /a/b, /a/b/c goes, while /a/bc and /a/b itself stay.
    if (known.size() > path.size() && known[path.size()] == '/' && known.starts_with(path)) {
      inodes_.erase(known);
      at = by_age_.erase(at);
    } else {
      ++at;
    }
  }
}

void ItemInodes::clear() {
  inodes_.clear();
  by_age_.clear();
}

}  // namespace platform::fsevents

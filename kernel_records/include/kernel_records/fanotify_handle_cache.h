// What each directory handle stands for: a folder inside the root, at a path
// relative to it, or something outside. Looked up by the handle's bytes, so
// that an event outside the root costs one hash lookup; kept right across
// renames and removals by path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::fsevents {

class HandleCache {
 public:
  class Entry {
   public:
    std::uint32_t mark = 0;  // free for the backend (last batch it was reported in)
    bool marked = false;     // free for the backend (the folder has a mark of its own)
    bool inside() const { return path_ != nullptr; }
    // Relative to the root, when inside.
    std::string_view path() const { return path_ ? std::string_view(*path_) : std::string_view(); }

   private:
    friend class HandleCache;
    // The path is kept once, as the key of the cache's path index.
    const std::string *path_ = nullptr;
    std::uint32_t outside_gen_ = 0;
  };

  // The entry for `key`, or null when the handle has not been resolved (or
  // what was known about it may no longer hold).
  Entry *find(std::string_view key);
  // Records that `key` is the folder `path` inside the root (replacing what
  // was known of the handle, and of any other handle at that path).
  Entry &set_inside(std::string_view key, std::string_view path);
  void set_outside(std::string_view key);

  // The folder at `from` (with everything below it) is now at `to`.
  void moved(std::string_view from, std::string_view to);
  // The folder at `path` and everything below it left the root or is gone.
  void removed(std::string_view path);
  // A folder came in from outside: any handle known to be outside may now lie
  // below it.
  void forget_outside();
  void clear();

  // Calls f(key, entry) for each folder inside.
  template <class F>
  void for_each_inside(F &&f) const {
    for (const auto &[path, item] : by_path_) f(std::string_view(item->first), item->second);
  }

  std::size_t inside_count() const { return by_path_.size(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;

  // Outside entries beyond this are dropped wholesale: they cost one
  // resolution each to learn again.
  static constexpr std::size_t kOutsideLimit = 1 << 16;

  Map::iterator erase(Map::iterator it);
  void index(Map::value_type &item, std::string_view path);
  void unindex(const Entry &e);
  template <class F>
  void for_each_at_or_below(std::string_view path, F &&f);

  Map entries_;
  // Inside entries by path, ordered so that a folder's descendants are one
  // range; each points at its entry (the map's elements stay put).
  std::map<std::string, Map::value_type *, std::less<>> by_path_;
  std::uint32_t outside_gen_ = 0;
  std::size_t outside_ = 0;
};

}  // namespace platform::fsevents

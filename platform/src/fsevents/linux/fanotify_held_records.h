// Records whose folder was removed before they were read. Its handle no
// longer opens, so where they happened is known only once the record of the
// folder's own removal (or of the rename that took it away) is read: that
// record names the folder's own handle, as its target, and where it was.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::fsevents {

class HeldRecords {
 public:
  using Clock = std::chrono::steady_clock;

  struct Record {
    std::string name;  // the entry; "." for the folder itself
    std::uint64_t mask = 0;
    bool self = false;   // made by this process
    std::string target;  // a folder's own key, for a folder removed or renamed away
  };

  // Holds `record` until the folder with `dir_key` is placed or given up.
  void hold(std::string_view dir_key, Record record, Clock::time_point now);
  // Takes the records held for the folder `key`, in the order they came.
  std::vector<Record> take(std::string_view key);
  // Gives up every folder held since before `before`; true when there was one.
  bool expire(Clock::time_point before);
  // When the folder held longest was first held; only when not empty().
  Clock::time_point oldest() const;
  // Whether records are held for the folder `key` (its handle is stale).
  bool holds(std::string_view key) const { return folders_.find(key) != folders_.end(); }
  bool empty() const { return folders_.empty(); }
  std::size_t size() const { return records_; }
  void clear();

 private:
  struct Folder {
    Clock::time_point since;
    std::vector<Record> records;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::unordered_map<std::string, Folder, Hash, std::equal_to<>> folders_;
  std::size_t records_ = 0;
};

}  // namespace platform::fsevents

// What happened to each item of a file-level stream over its recent history:
// an item's event carries the union of its changes in every delivery of the
// last kKept, not only in its own, so that a file made in one batch and
// renamed in the next is reported Created | Renamed. Bounded in time and in
// paths (the least recently changed go first), so memory stays bounded at
// any event rate.
#pragma once

#include <platform/FSEvents.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::fsevents {

class ItemHistory {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kKept = std::chrono::seconds(30);
  static constexpr std::size_t kMaxPaths = 4096;

  // The flags to report for a change of `path` with `flags` at `now`: its
  // own, and the changes (not the types or notes) the path had in its history.
  FSEventStreamEventFlags accumulate(const std::string &path, FSEventStreamEventFlags flags,
                                     Clock::time_point now);
  std::size_t size() const { return paths_.size(); }

 private:
  struct Entry {
    FSEventStreamEventFlags changes;
    Clock::time_point last;
    std::list<std::string_view>::iterator place;
  };
  void forget_before(Clock::time_point limit);

  std::unordered_map<std::string, Entry> paths_;
  std::list<std::string_view> by_age_;  // oldest change first; views of the map's keys
};

}  // namespace platform::fsevents

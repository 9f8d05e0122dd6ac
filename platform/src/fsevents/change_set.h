// The changed folders of a stream, in first-seen order, one entry per folder
// with the flags of all its changes merged. Bounded: past `cap` entries the
// set collapses into one must-scan-subdirs event per root, which tells the
// client everything it could have been told, in less room.
#pragma once

#include <platform/FSEvents.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::fsevents {

// With kFSEventStreamCreateFlagMarkSelf, the mark of a change some other
// process made; it never leaves the stream.
constexpr FSEventStreamEventFlags kOthersChange = 0x80000000u;

// A folder's change, whoever made it, as opposed to a note (lost events,
// the root, mounts).
constexpr bool is_ordinary(FSEventStreamEventFlags flags) {
  return (flags & ~(kFSEventStreamEventFlagOwnEvent | kOthersChange)) == 0;
}

struct ChangeEvent {
  std::string path;
  FSEventStreamEventFlags flags;
  FSEventStreamEventId id;
  std::uint64_t inode = 0;  // of a file-level stream's item, 0 when unknown or not an item
};

class ChangeSet {
 public:
  // `roots`: the event paths of the stream's roots, for the collapsed form.
  ChangeSet(std::vector<std::string> roots, std::size_t cap);

  // A change of `path`: a new entry gets the next event id (0 for a
  // root-changed event, which never merges), a known one merges its flags.
  void add(std::string_view path, FSEventStreamEventFlags flags);
  // The same with the id the change already has (a replayed one). A
  // history-done event, like a root-changed one, never merges.
  void add(std::string_view path, FSEventStreamEventFlags flags, FSEventStreamEventId id) {
    insert(path, flags, id);
  }
  // Moves everything of `other` in after what this set holds.
  void merge(ChangeSet &&other);
  std::vector<ChangeEvent> take();
  bool empty() const { return events_.empty(); }
  std::size_t size() const { return events_.size(); }
  void set_cap(std::size_t cap) { cap_ = cap; }

 private:
  void insert(std::string_view path, FSEventStreamEventFlags flags, FSEventStreamEventId id);
  void collapse();

  std::vector<std::string> roots_;
  std::size_t cap_;
  bool collapsed_ = false;
  std::deque<ChangeEvent> events_;  // a deque: the index points into its strings
  std::unordered_map<std::string_view, std::size_t> index_;
};

}  // namespace platform::fsevents

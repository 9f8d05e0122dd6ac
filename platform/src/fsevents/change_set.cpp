#include "change_set.h"

#include <utility>

#include "collapsed_root.h"
#include "event_id.h"

namespace platform::fsevents {

ChangeSet::ChangeSet(std::vector<std::string> roots, std::size_t cap)
    : roots_(std::move(roots)), cap_(cap) {}

void ChangeSet::add(std::string_view path, FSEventStreamEventFlags flags) {
  insert(path, flags, (flags & kFSEventStreamEventFlagRootChanged) ? 0 : ~FSEventStreamEventId{0});
}

// `id` all ones: assign the next id if the path is new.
void ChangeSet::insert(std::string_view path, FSEventStreamEventFlags flags,
                       FSEventStreamEventId id) {
  // Once collapsed, the must-scan events already cover any ordinary change.
  if (collapsed_ && is_ordinary(flags)) return;
  // Root-changed events carry id 0 and keep their own place in the order,
  // as does the history-done event between a replay and what follows it.
  const bool merges = id != 0 && !(flags & kFSEventStreamEventFlagHistoryDone);
  if (merges) {
    auto found = index_.find(path);
    if (found != index_.end()) {
      events_[found->second].flags |= flags;
      return;
    }
  }
  if (events_.size() >= cap_) {
    collapse();
    if (is_ordinary(flags)) return;
  }
  if (id == ~FSEventStreamEventId{0}) id = next_event_id();
  events_.push_back({std::string(path), flags, id});
  if (merges) index_.emplace(events_.back().path, events_.size() - 1);
}

void ChangeSet::collapse() {
  events_.clear();
  index_.clear();
  collapsed_ = true;
  for (const std::string &root : roots_) {
    events_.push_back(collapsed_root(root, false));
    events_.back().id = next_event_id();
    index_.emplace(events_.back().path, events_.size() - 1);
  }
}

void ChangeSet::merge(ChangeSet &&other) {
  if (events_.empty() && !collapsed_) {
    events_.swap(other.events_);
    index_.swap(other.index_);
    collapsed_ = other.collapsed_;
  } else {
    for (ChangeEvent &e : other.events_) insert(e.path, e.flags, e.id);
  }
  other.events_.clear();
  other.index_.clear();
  other.collapsed_ = false;
}

std::vector<ChangeEvent> ChangeSet::take() {
  std::vector<ChangeEvent> out(std::make_move_iterator(events_.begin()),
                               std::make_move_iterator(events_.end()));
  events_.clear();
  index_.clear();
  collapsed_ = false;
  return out;
}

}  // namespace platform::fsevents

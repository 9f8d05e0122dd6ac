#include "item_set.h"

#include <algorithm>
#include <utility>

#include "event_id.h"

namespace platform::fsevents {

ItemSet::ItemSet(std::vector<std::string> roots, std::size_t cap)
    : roots_(std::move(roots)), cap_(cap) {}

void ItemSet::add(std::string_view path, FSEventStreamEventFlags flags, std::uint64_t inode) {
  insert(path, flags, inode);
}

bool ItemSet::merge_if_known(std::string_view path, FSEventStreamEventFlags flags) {
  auto found = index_.find(path);
  if (found == index_.end()) return false;
  entries_[found->second].event.flags |= flags;
  return true;
}

void ItemSet::add_new(std::string_view path, FSEventStreamEventFlags flags, std::uint64_t inode) {
  insert(path, flags, inode, nullptr, true);
}

std::size_t ItemSet::insert(std::string_view path, FSEventStreamEventFlags flags,
                            std::uint64_t inode, bool *made, bool known_new) {
  if (made) *made = false;
  // Once collapsed, the must-scan events already cover any item's change.
  constexpr FSEventStreamEventFlags kNotAnItem =
      kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagRootChanged |
      kFSEventStreamEventFlagMount | kFSEventStreamEventFlagUnmount |
      kFSEventStreamEventFlagHistoryDone;
  if (collapsed_ && !(flags & kNotAnItem)) return kNone;
  const bool root_changed = flags & kFSEventStreamEventFlagRootChanged;
  // A history-done event keeps its place between a replay and what follows.
  const bool merges = !root_changed && !(flags & kFSEventStreamEventFlagHistoryDone);
  if (merges && !known_new) {
    auto found = index_.find(path);
    if (found != index_.end()) {
      entries_[found->second].event.flags |= flags;
      return found->second;
    }
  }
  if (entries_.size() >= cap_) {
    collapse();
    if (!(flags & kNotAnItem)) return kNone;
  }
  entries_.push_back(
      {{std::string(path), flags, FSEventStreamEventId{root_changed ? 0u : 1u}, inode}});
  if (merges) index_.emplace(entries_.back().event.path, entries_.size() - 1);
  if (made) *made = true;
  return entries_.size() - 1;
}

void ItemSet::add_pair(std::string_view from, std::string_view to, FSEventStreamEventFlags flags,
                       std::uint64_t inode) {
  const std::size_t origin = insert(from, flags, inode);
  bool made;
  const std::size_t destination = insert(to, flags, inode, &made);
  // Only a new entry follows: one already in the set keeps its place, which
  // also keeps the followers a forest.
  if (origin == kNone || destination == kNone || !made) return;
  Entry &o = entries_[origin];
  Entry &d = entries_[destination];
  d.follows = true;
  if (o.first_follower == kNone) {
    o.first_follower = destination;
    return;
  }
  std::size_t last = o.first_follower;
  while (entries_[last].next_follower != kNone) last = entries_[last].next_follower;
  entries_[last].next_follower = destination;
}

void ItemSet::collapse() {
  entries_.clear();
  index_.clear();
  collapsed_ = true;
  for (const std::string &root : roots_) {
    entries_.push_back(
        {{root, kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped, 1}});
    index_.emplace(entries_.back().event.path, entries_.size() - 1);
  }
}

void ItemSet::merge(ItemSet &&other) {
  if (entries_.empty() && !collapsed_) {
    entries_.swap(other.entries_);
    index_.swap(other.index_);
    collapsed_ = other.collapsed_;
  } else {
    for (std::size_t at : other.order()) {
      ChangeEvent &e = other.entries_[at].event;
      insert(e.path, e.flags, e.inode);
    }
  }
  other.entries_.clear();
  other.index_.clear();
  other.collapsed_ = false;
}

std::vector<std::size_t> ItemSet::order() const {
  std::vector<std::size_t> out, stack;
  out.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].follows) continue;
    // Depth first, followers in the order they came: a renamed to b, b to c
    // gives a, b, c. Chains may be long (one file renamed over and over).
    stack.push_back(i);
    while (!stack.empty()) {
      const std::size_t at = stack.back();
      stack.pop_back();
      out.push_back(at);
      const std::size_t first = stack.size();
      for (std::size_t f = entries_[at].first_follower; f != kNone; f = entries_[f].next_follower)
        stack.push_back(f);
      std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
    }
  }
  return out;
}

std::vector<ChangeEvent> ItemSet::take() {
  std::vector<ChangeEvent> out;
  out.reserve(entries_.size());
  // One run of ids for the batch, so that a rename's two events, side by
  // side, have consecutive ones.
  FSEventStreamEventId numbered = 0;
  for (const Entry &e : entries_) numbered += e.event.id != 0;
  FSEventStreamEventId id = numbered ? next_event_ids(numbered) : 0;
  for (std::size_t at : order()) {
    ChangeEvent &e = entries_[at].event;
    if (e.id != 0) e.id = id++;
    out.push_back(std::move(e));
  }
  entries_.clear();
  index_.clear();
  collapsed_ = false;
  return out;
}

}  // namespace platform::fsevents

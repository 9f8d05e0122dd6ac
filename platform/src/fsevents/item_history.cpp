/*
 * Remembers the recent changes of each path in a map, beside a list that orders the paths by their
 * last change. accumulate() drops what has expired, then puts the path at the list's end, so the
 * age limit and the path limit both evict from the front.
 */
#include "item_history.h"

namespace platform::fsevents {
namespace {

// What happened to an item, as opposed to what it is (its type) or what the
// stream notes (lost events, roots, mounts, own changes).
constexpr FSEventStreamEventFlags kChanges =
    kFSEventStreamEventFlagItemCreated | kFSEventStreamEventFlagItemRemoved |
    kFSEventStreamEventFlagItemInodeMetaMod | kFSEventStreamEventFlagItemRenamed |
    kFSEventStreamEventFlagItemModified | kFSEventStreamEventFlagItemFinderInfoMod |
    kFSEventStreamEventFlagItemChangeOwner | kFSEventStreamEventFlagItemXattrMod |
    kFSEventStreamEventFlagItemCloned;

constexpr FSEventStreamEventFlags kNotes =
    kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagRootChanged |
    kFSEventStreamEventFlagMount | kFSEventStreamEventFlagUnmount |
    kFSEventStreamEventFlagHistoryDone;

}  // namespace

void ItemHistory::forget_before(Clock::time_point limit) {
  while (!by_age_.empty()) {
    auto found = paths_.find(std::string(by_age_.front()));
    if (found->second.last >= limit) return;
    by_age_.pop_front();
    paths_.erase(found);
  }
}

FSEventStreamEventFlags ItemHistory::accumulate(const std::string &path,
                                                FSEventStreamEventFlags flags,
                                                Clock::time_point now) {
  // An event with any note, or with type flags alone, passes unchanged and is not remembered.
  if (flags & kNotes || !(flags & kChanges)) return flags;
  forget_before(now - kKept);
  auto [at, made] = paths_.try_emplace(path, Entry{0, now, {}});
  Entry &entry = at->second;
  if (made) {
    // The new path is not in the list yet, so the front is another one: the 4097th path evicts the
    // one changed longest ago.
    if (paths_.size() > kMaxPaths) {
      paths_.erase(std::string(by_age_.front()));
      by_age_.pop_front();
    }
    // The view stays valid as the map grows, since a rehash does not move its nodes.
    entry.place = by_age_.insert(by_age_.end(), at->first);
  } else {
    by_age_.splice(by_age_.end(), by_age_, entry.place);
  }
  entry.changes |= flags & kChanges;
  entry.last = now;
  return flags | entry.changes;
}

}  // namespace platform::fsevents

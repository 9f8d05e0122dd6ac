/*
 * Gathers the events of a batch, merging the changes of a path into one entry, and hands them over
 * with a new rename destination placed after its origin. Entries sit in a vector in order of
 * arrival, and a hash table with linear probing maps a path to its entry's index. add_pair() links
 * destinations to origins; order() walks those links, for take() to number the events and for
 * merge() to insert them elsewhere. At the cap the set collapses to one event per root and refuses
 * plain item changes until it is taken or merged away.
 */
#include "item_set.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "collapsed_root.h"
#include "event_id.h"

namespace platform::fsevents {
namespace {

constexpr std::size_t kFirstSlots = 16;
constexpr std::size_t kKeptSlots = 4096;
// Slots hold entry indexes in 32 bits, so the cap must stay within that range.
constexpr std::size_t kMaxEntries = std::size_t{1} << 31;

std::uint32_t hash_of(std::string_view path) {
  const std::uint64_t h = std::hash<std::string_view>{}(path);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace

ItemSet::ItemSet(std::vector<std::string> roots, std::size_t cap)
    : roots_(std::move(roots)), cap_(std::min(cap, kMaxEntries)) {}

void ItemSet::reserve(std::size_t n) {
  // The table is sized for the three-quarters limit: 12 entries fit in 16 slots, 13 need 32.
  std::size_t slots = kFirstSlots;
  while (slots / 4 * 3 < n) slots *= 2;
  if (slots > slots_.size()) rehash(slots);
  entries_.reserve(n);
}

std::size_t ItemSet::slot_of(std::string_view path, std::uint32_t hash) const {
  // Never full (three quarters at most), so the probe ends.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot &s = slots_[at];
    if (s.entry == kFree || (s.hash == hash && entries_[s.entry].event.path == path)) return at;
  }
}

void ItemSet::index_last(std::size_t slot, std::uint32_t hash) {
  slots_[slot] = {hash, static_cast<std::uint32_t>(entries_.size() - 1)};
  // With 16 slots, the 13th indexed entry doubles the table, after which slot numbers found
  // earlier no longer hold.
  if (++indexed_ > slots_.size() / 4 * 3) rehash(slots_.size() * 2);
}

void ItemSet::rehash(std::size_t slots) {
  // Slots move by their stored hash, without reading a path: the indexed paths are distinct, so
  // the first free slot will do.
  std::vector<Slot> old(slots, Slot{0, kFree});
  old.swap(slots_);
  const std::size_t mask = slots - 1;
  for (const Slot &s : old) {
    if (s.entry == kFree) continue;
    std::size_t at = s.hash & mask;
    while (slots_[at].entry != kFree) at = (at + 1) & mask;
    slots_[at] = s;
  }
}

// Leaves collapsed_ alone, as collapse() sets it right after, while take() and merge() reset it
// themselves. The table may come out empty, so slot_of() must not be called before a rehash.
void ItemSet::clear() {
  if (entries_.capacity() > kKeptSlots)
    std::vector<Entry>().swap(entries_);
  else
    entries_.clear();
  if (slots_.size() > kKeptSlots)
    std::vector<Slot>().swap(slots_);
  else
    std::fill(slots_.begin(), slots_.end(), Slot{0, kFree});
  indexed_ = 0;
}

void ItemSet::add(std::string_view path, FSEventStreamEventFlags flags, std::uint64_t inode) {
  insert(path, flags, inode);
}

bool ItemSet::merge_if_known(std::string_view path, FSEventStreamEventFlags flags) {
  // With no slots the probe's mask would wrap round to a huge index.
  if (slots_.empty()) return false;
  const Slot &found = slots_[slot_of(path, hash_of(path))];
  if (found.entry == kFree) return false;
  entries_[found.entry].event.flags |= flags;
  return true;
}

void ItemSet::add_new(std::string_view path, FSEventStreamEventFlags flags, std::uint64_t inode) {
  insert(path, flags, inode);
}

std::size_t ItemSet::insert(std::string_view path, FSEventStreamEventFlags flags,
                            std::uint64_t inode, bool *made) {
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
  // Events that do not merge are never indexed, so a later change of the same path gets its own
  // entry instead of joining them.
  const std::uint32_t hash = merges ? hash_of(path) : 0;
  std::size_t slot = kNone;
  if (merges) {
    if (slots_.empty()) rehash(kFirstSlots);
    slot = slot_of(path, hash);
    if (const std::uint32_t known = slots_[slot].entry; known != kFree) {
      ChangeEvent &e = entries_[known].event;
      e.flags |= flags;
      if (!e.inode) e.inode = inode;  // learnt since, as from a rename's other end
      return known;
    }
  }
  if (entries_.size() >= cap_) {
    collapse();
    if (!(flags & kNotAnItem)) return kNone;
    // The collapse has rebuilt the table, so the slot found before it is stale.
    if (merges) slot = slot_of(path, hash);
  }
  // The id is only a mark here: 0 stays 0 for a changed root, 1 is replaced by a real id in
  // take().
  entries_.push_back(
      {{std::string(path), flags, FSEventStreamEventId{root_changed ? 0u : 1u}, inode}});
  // A root's must-scan event after a collapse is told again but indexed once.
  if (merges && slots_[slot].entry == kFree) index_last(slot, hash);
  if (made) *made = true;
  return entries_.size() - 1;
}

void ItemSet::add_pair(std::string_view from, std::string_view to, FSEventStreamEventFlags flags,
                       std::uint64_t inode) {
  const std::size_t origin = insert(from, flags, inode);
  bool made;
  // If this insert collapses the set, a plain item gets kNone back, and the origin's index, stale
  // by then, is not used.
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
  clear();
  collapsed_ = true;
  if (slots_.empty()) rehash(kFirstSlots);
  for (const std::string &root : roots_) {
    ChangeEvent event = collapsed_root(root, true);
    event.id = 1;
    const std::uint32_t hash = hash_of(event.path);
    const std::size_t slot = slot_of(event.path, hash);
    entries_.push_back({std::move(event)});
    // A root listed twice gets two events but one slot.
    if (slots_[slot].entry == kFree) index_last(slot, hash);
  }
}

void ItemSet::merge(ItemSet &&other) {
  // Entries and slots are swapped together, so the indexes in the slots and the follower links
  // still fit. This set's own roots and cap stay.
  if (entries_.empty() && !collapsed_) {
    entries_.swap(other.entries_);
    slots_.swap(other.slots_);
    std::swap(indexed_, other.indexed_);
    collapsed_ = other.collapsed_;
  } else {
    // The links are not carried over; inserting in delivery order is what keeps a rename's two new
    // entries side by side.
    for (std::size_t at : other.order()) {
      ChangeEvent &e = other.entries_[at].event;
      insert(e.path, e.flags, e.inode);
    }
  }
  other.clear();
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
      // The stack pops from its end, so the followers are reversed: with a followed by b, then c,
      // b and all that follows it come out before c.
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
  // Events with id 0 take no number, so the run has no gaps: three numbered events get id, id + 1
  // and id + 2 in delivery order.
  for (const Entry &e : entries_) numbered += e.event.id != 0;
  FSEventStreamEventId id = numbered ? next_event_ids(numbered) : 0;
  for (std::size_t at : order()) {
    ChangeEvent &e = entries_[at].event;
    if (e.id != 0) e.id = id++;
    out.push_back(std::move(e));
  }
  // The paths have been moved out, so the entries and the table that refers to them must go
  // together.
  clear();
  collapsed_ = false;
  return out;
}

}  // namespace platform::fsevents

// The changed items of a file-level stream, in the order they first changed,
// one entry per path with the flags of all its changes merged. A rename's
// destination follows its origin, so the pair goes out with consecutive
// ids. Bounded like the folder-level set: past `cap` entries it collapses
// into one must-scan-subdirs event per root.
#pragma once

#include <platform/FSEvents.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "change_set.h"

namespace platform::fsevents {

class ItemSet {
 public:
  // `roots`: the event paths of the stream's roots, for the collapsed form.
  ItemSet(std::vector<std::string> roots, std::size_t cap);

  // Merges `flags` into the entry of `path`; false, changing nothing, when
  // it has none (its type and inode are then still to be learnt).
  bool merge_if_known(std::string_view path, FSEventStreamEventFlags flags);
  // A change of `path`: merged into its entry, or a new entry at the end
  // with `inode`. A root-changed event never merges.
  void add(std::string_view path, FSEventStreamEventFlags flags, std::uint64_t inode);
  // The same for a path merge_if_known() has just found without an entry.
  void add_new(std::string_view path, FSEventStreamEventFlags flags, std::uint64_t inode);
  // `from` was renamed to `to`: both get `flags`, and a new entry for `to`
  // goes right after `from`'s.
  void add_pair(std::string_view from, std::string_view to, FSEventStreamEventFlags flags,
                std::uint64_t inode);
  // Moves everything of `other` in after what this set holds.
  void merge(ItemSet &&other);
  // The entries in order, ids given now from the process-wide sequence.
  std::vector<ChangeEvent> take();
  bool empty() const { return entries_.empty(); }
  // Room for `n` entries ahead, for a set about to take many at once.
  void reserve(std::size_t n);
  std::size_t size() const { return entries_.size(); }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};
  struct Entry {
    ChangeEvent event;
    std::size_t first_follower = kNone;  // renamed to: emitted right after this entry
    std::size_t next_follower = kNone;
    bool follows = false;  // emitted after its origin, not in its own place
  };

  // The index's slot for `path`: the one naming its entry, or the free one
  // where it would go.
  std::size_t slot_of(std::string_view path, std::uint32_t hash) const;
  // Indexes the last entry, whose free slot `slot` is, growing as needed.
  void index_last(std::size_t slot, std::uint32_t hash);
  void rehash(std::size_t slots);
  // Empty, letting go of a large table (as a replay leaves) so that it
  // weighs on neither memory nor every later small batch.
  void clear();

  // The entry's index; kNone when the set is (or has just) collapsed.
  std::size_t insert(std::string_view path, FSEventStreamEventFlags flags, std::uint64_t inode,
                     bool *made = nullptr);
  void collapse();
  // Indices in delivery order: each entry not following another, then its
  // followers.
  std::vector<std::size_t> order() const;

  std::vector<std::string> roots_;
  std::size_t cap_;
  bool collapsed_ = false;
  std::vector<Entry> entries_;
  // Path -> entry, open addressing over a power-of-two table: one hash per
  // change and no allocation per entry, as a replay of many items needs.
  // Eight bytes a slot: entries are capped below 2^31.
  struct Slot {
    std::uint32_t hash;
    std::uint32_t entry;  // kFree: free
  };
  static constexpr std::uint32_t kFree = ~std::uint32_t{0};
  std::vector<Slot> slots_;
  std::size_t indexed_ = 0;
};

}  // namespace platform::fsevents

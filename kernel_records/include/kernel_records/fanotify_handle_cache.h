// What each directory handle stands for: a folder inside the root, at a path
// relative to it, or something outside. Looked up by the handle's bytes, so
// that an event outside the root costs one hash lookup; kept right across
// renames and removals by path.
//
// The folders inside are a tree of names with parent links, so a path is
// kept once however deep it lies, a rename moves one node and a removal
// takes one subtree. Each node is a 64-byte record in a slab, holding the
// handle's bytes and its name when they fit (most do); the first bytes of a
// key (the file system's id, the handle's size and type) are the same for
// every folder of a file system and are kept once, in a short list. So a
// folder costs its record and a slot in each of two indexes, and no
// allocation of its own. Folders above a known one that are not known
// themselves are nodes without a handle, gone with their last descendant.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fsevents {

class HandleCache {
 public:
  class Entry {
   public:
    std::uint32_t mark = 0;  // free for the backend (last batch it was reported in)
    bool marked = false;     // free for the backend (the folder has a mark of its own)
    bool inside() const { return inside_; }

   private:
    friend class HandleCache;
    static constexpr std::uint32_t kNone = ~std::uint32_t{0};
    static constexpr std::size_t kInline = 30;
    static constexpr std::uint8_t kOnHeap = 0xFF;  // in key_size_

    // The key without its prefix, and the name.
    std::string_view tail() const;
    std::string_view name() const;

    bool keyed_ = false;            // stands for a handle
    bool inside_ = false;           // a node of the tree
    std::uint8_t prefix_ = 0;       // 1 + the index of the key's prefix; 0: none
    std::uint32_t parent_ = kNone;  // outside the tree: the generation it was learnt in
    std::uint32_t first_child_ = kNone;
    std::uint32_t next_sibling_ = kNone;
    std::uint32_t prev_sibling_ = kNone;
    std::uint32_t key_next_ = kNone;   // in the by-handle index, or the free list
    std::uint32_t name_next_ = kNone;  // in the by-(parent, name) index
    // Of the tail and name kept inline; kOnHeap: bytes_ holds a pointer to
    // both sizes (32 bits each), then the tail and the name.
    std::uint8_t tail_size_ = 0;
    std::uint8_t name_size_ = 0;
    char bytes_[kInline];  // the tail, then the name
  };
  static_assert(sizeof(Entry) == 64);

  HandleCache() = default;
  HandleCache(const HandleCache &) = delete;
  HandleCache &operator=(const HandleCache &) = delete;
  ~HandleCache();

  // The entry for `key`, or null when the handle has not been resolved (or
  // what was known about it may no longer hold).
  Entry *find(std::string_view key);
  // Records that `key` is the folder `path` inside the root (replacing what
  // was known of the handle, and of any other handle at that path).
  Entry &set_inside(std::string_view key, std::string_view path);
  void set_outside(std::string_view key);
  // The path of an entry inside, relative to the root. Valid until the next
  // call of path() or the next change to the cache.
  const std::string &path(const Entry &e) const;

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
    std::string key;
    for (std::uint32_t i = 0; i < used_; ++i) {
      const Entry &e = at(i);
      if (!e.keyed_ || !e.inside_) continue;
      key.assign(prefix_of(e)).append(e.tail());
      f(std::string_view(key), e);
    }
  }

  std::size_t inside_count() const { return inside_count_; }
  std::size_t size() const { return keyed_count_; }

 private:
  static constexpr std::uint32_t kNone = Entry::kNone;
  // Records come in slabs, and go back to a free list. The first slabs are
  // small, as a stream on one folder knows a handful: 4, 4, 8, ... 128 records
  // (the first kSlab), then kSlab each.
  static constexpr std::uint32_t kSlab = 256;
  static constexpr std::uint32_t kSmallSlabs = 7;
  static std::uint32_t slab_size(std::size_t slab) {
    return slab == 0 ? 4 : slab < kSmallSlabs ? 2u << slab : kSlab;
  }
  struct Place {
    std::uint32_t slab, offset;
  };
  static Place place(std::uint32_t i) {
    if (i >= kSlab) return {i / kSlab + kSmallSlabs - 1, i % kSlab};
    if (i < 4) return {0, i};
    const auto slab = static_cast<std::uint32_t>(std::bit_width(i)) - 2;
    return {slab, i - (2u << slab)};
  }
  // Outside entries beyond this are dropped wholesale: they cost one
  // resolution each to learn again.
  static constexpr std::size_t kOutsideLimit = 1 << 16;
  // A key's file system id and its handle's size and type.
  static constexpr std::size_t kPrefixSize = 16;
  static constexpr std::size_t kPrefixLimit = 255;

  // A key as kept: its prefix's number (0: none) and the rest.
  struct Split {
    std::uint8_t prefix;
    std::string_view tail;
  };

  Entry &at(std::uint32_t i) {
    const Place p = place(i);
    return slabs_[p.slab][p.offset];
  }
  const Entry &at(std::uint32_t i) const {
    const Place p = place(i);
    return slabs_[p.slab][p.offset];
  }
  std::string_view prefix_of(const Entry &e) const {
    return e.prefix_ ? std::string_view(prefixes_[e.prefix_ - 1]) : std::string_view();
  }
  std::uint32_t allocate();
  void release(std::uint32_t i);
  static void set_bytes(Entry &e, std::string_view tail, std::string_view name);
  // How `key` is kept; with `learn`, its prefix is added to the list if need be.
  Split split(std::string_view key, bool learn);

  static std::size_t key_hash(Split key);
  static std::size_t name_hash(std::uint32_t parent, std::string_view name);
  std::uint32_t key_find(Split key) const;
  void key_insert(std::uint32_t i);
  void key_erase(std::uint32_t i);
  std::uint32_t child_find(std::uint32_t parent, std::string_view name) const;
  void name_insert(std::uint32_t i);
  void name_erase(std::uint32_t i);
  static void resize_buckets(std::vector<std::uint32_t> &buckets, std::size_t count);
  void rebuild_indexes();

  void link(std::uint32_t i, std::uint32_t parent);
  void unlink(std::uint32_t i);
  // The node at `path`, made (with the nodes above it) when `make` is set;
  // kNone when there is none.
  std::uint32_t walk(std::string_view path, bool make);
  // Frees `i` and the nodes above it while they stand for no handle and hold nothing.
  void prune(std::uint32_t i);
  // `i` stands for no handle any more; freed when nothing needs it, unless `keep_node`.
  void unkey(std::uint32_t i, bool keep_node);
  void remove_subtree(std::uint32_t top);

  std::vector<std::unique_ptr<Entry[]>> slabs_;
  std::uint32_t used_ = 0;      // records ever handed out from the slabs
  std::uint32_t capacity_ = 0;  // records the slabs hold
  std::uint32_t free_ = kNone;  // chained through key_next_
  std::uint32_t root_ = kNone;
  std::vector<std::string> prefixes_;
  std::vector<std::uint32_t> by_key_;   // buckets, a power of two of them
  std::vector<std::uint32_t> by_name_;  // buckets, a power of two of them
  std::size_t keyed_count_ = 0;
  std::size_t inside_count_ = 0;
  std::size_t nodes_ = 0;  // nodes of the tree, the root's included
  std::size_t outside_ = 0;
  std::uint32_t outside_gen_ = 0;
  // The last path built: records come in runs from one folder.
  mutable std::string memo_;
  mutable const Entry *memo_of_ = nullptr;
  mutable std::uint64_t memo_version_ = 0;
  std::uint64_t version_ = 1;  // moves on with every rename or freed node
};

}  // namespace platform::fsevents

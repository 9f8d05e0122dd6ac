/*
 * Keeps folder handles findable by key, with the folders inside the root held as a tree of names,
 * so that relinking one node changes the paths of all below it. Entries refer to each other by
 * slot index, and two chained hash tables find them: one by key, one by parent and name. A table
 * hashes an entry's current bytes and parent, so an entry must leave it before those change.
 * find() and path() read what set_inside(), set_outside(), moved() and removed() keep up to date.
 */
#include <kernel_records/fanotify_handle_cache.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace platform::fsevents {
namespace {

// Heads a heap block; the tail's bytes follow it, then the name's.
struct HeapSizes {
  std::uint32_t tail, name;
};

const char *heap_block(const char *bytes) {
  const char *heap;
  std::memcpy(&heap, bytes, sizeof heap);
  return heap;
}

HeapSizes heap_sizes(const char *heap) {
  HeapSizes sizes;
  std::memcpy(&sizes, heap, sizeof sizes);
  return sizes;
}

}  // namespace

// The view points into the entry or its heap block, so it ends with the next set_bytes() or
// release() of that entry.
std::string_view HandleCache::Entry::tail() const {
  if (tail_size_ != kOnHeap) return {bytes_, tail_size_};
  const char *heap = heap_block(bytes_);
  return {heap + sizeof(HeapSizes), heap_sizes(heap).tail};
}

std::string_view HandleCache::Entry::name() const {
  if (tail_size_ != kOnHeap) return {bytes_ + tail_size_, name_size_};
  const char *heap = heap_block(bytes_);
  const HeapSizes sizes = heap_sizes(heap);
  return {heap + sizeof(HeapSizes) + sizes.tail, sizes.name};
}

HandleCache::~HandleCache() { clear(); }

// Takes a freed slot first, then the next unused one, and adds a slab only when both run out.
// Slabs already made do not move, so an Entry reference stays good while others are allocated.
std::uint32_t HandleCache::allocate() {
  std::uint32_t i = free_;
  if (i != kNone) {
    free_ = at(i).key_next_;
  } else {
    if (used_ == capacity_) {
      const std::uint32_t size = slab_size(slabs_.size());
      slabs_.push_back(std::make_unique<Entry[]>(size));
      capacity_ += size;
    }
    i = used_++;
  }
  at(i) = Entry{};
  return i;
}

// The free list runs through key_next_, so the entry must already be out of both tables. The
// version goes up because path() knows its memo by address, and this slot may soon hold another
// folder.
void HandleCache::release(std::uint32_t i) {
  Entry &e = at(i);
  if (e.tail_size_ == Entry::kOnHeap) delete[] heap_block(e.bytes_);
  e = Entry{};
  e.key_next_ = free_;
  free_ = i;
  ++version_;
}

void HandleCache::set_bytes(Entry &e, std::string_view tail, std::string_view name) {
  // Either may lie in the record's own bytes: both are copied out first.
  const std::size_t size = tail.size() + name.size();
  const bool on_heap = size > Entry::kInline;
  char local[Entry::kInline];
  // Allocated before the old block is freed: should this throw, the entry is unchanged.
  char *heap = on_heap ? new char[sizeof(HeapSizes) + size] : nullptr;
  char *to = on_heap ? heap + sizeof(HeapSizes) : local;
  if (!tail.empty()) std::memcpy(to, tail.data(), tail.size());
  if (!name.empty()) std::memcpy(to + tail.size(), name.data(), name.size());
  if (e.tail_size_ == Entry::kOnHeap) delete[] heap_block(e.bytes_);
  if (on_heap) {
    const HeapSizes sizes{static_cast<std::uint32_t>(tail.size()),
                          static_cast<std::uint32_t>(name.size())};
    std::memcpy(heap, &sizes, sizeof sizes);
    std::memcpy(e.bytes_, &heap, sizeof heap);
    e.tail_size_ = Entry::kOnHeap;
    e.name_size_ = 0;
    return;
  }
  if (size > 0) std::memcpy(e.bytes_, local, size);
  e.tail_size_ = static_cast<std::uint8_t>(tail.size());
  e.name_size_ = static_cast<std::uint8_t>(name.size());
}

// Gives the prefix's place in the list, counted from 1, and the rest of the key; or 0 and the
// whole key if it is short or its prefix is not listed. Entries store that number, so the list may
// only grow until clear(). Lookups pass `learn` false and add nothing.
HandleCache::Split HandleCache::split(std::string_view key, bool learn) {
  if (key.size() < kPrefixSize) return {0, key};
  const std::string_view prefix = key.substr(0, kPrefixSize);
  for (std::size_t p = 0; p < prefixes_.size(); ++p)
    if (prefixes_[p] == prefix) return {static_cast<std::uint8_t>(p + 1), key.substr(kPrefixSize)};
  // A prefix not listed is that of no key kept, unless the list was full.
  if (!learn || prefixes_.size() >= kPrefixLimit) return {0, key};
  prefixes_.emplace_back(prefix);
  return {static_cast<std::uint8_t>(prefixes_.size()), key.substr(kPrefixSize)};
}

std::size_t HandleCache::key_hash(Split key) {
  return std::hash<std::string_view>{}(key.tail) ^
         (std::size_t{key.prefix} * 0x9E3779B97F4A7C15ull);
}

std::size_t HandleCache::name_hash(std::uint32_t parent, std::string_view name) {
  return std::hash<std::string_view>{}(name) ^ (std::size_t{parent} * 0x9E3779B97F4A7C15ull);
}

std::uint32_t HandleCache::key_find(Split key) const {
  if (by_key_.empty()) return kNone;
  std::uint32_t i = by_key_[key_hash(key) & (by_key_.size() - 1)];
  while (i != kNone && (at(i).prefix_ != key.prefix || at(i).tail() != key.tail))
    i = at(i).key_next_;
  return i;
}

// Sizes are powers of two because hashes are masked with size - 1. 17 folders in 16 buckets give
// 32; 16 folders in 64 give 16, as 16 * 4 is not above 64. A resize drops the chains, so the
// caller must fill them again.
void HandleCache::resize_buckets(std::vector<std::uint32_t> &buckets, std::size_t count) {
  // At most one folder a bucket, and at least a quarter of one.
  if (count <= buckets.size() && (buckets.size() <= 16 || count * 4 > buckets.size())) return;
  std::size_t size = 16;
  while (size < count) size *= 2;
  buckets.assign(size, kNone);
}

// Called when either table is outgrown; the other one may shrink on the same occasion.
void HandleCache::rebuild_indexes() {
  resize_buckets(by_key_, keyed_count_);
  resize_buckets(by_name_, nodes_);
  std::fill(by_key_.begin(), by_key_.end(), kNone);
  std::fill(by_name_.begin(), by_name_.end(), kNone);
  for (std::uint32_t i = 0; i < used_; ++i) {
    Entry &e = at(i);
    if (e.keyed_) {
      std::uint32_t &head = by_key_[key_hash({e.prefix_, e.tail()}) & (by_key_.size() - 1)];
      e.key_next_ = head;
      head = i;
    }
    // Entries outside keep a generation number in parent_, not a slot, and the root has no parent
    // to be found under.
    if (e.inside_ && at(i).parent_ != kNone) {
      std::uint32_t &head = by_name_[name_hash(e.parent_, e.name()) & (by_name_.size() - 1)];
      e.name_next_ = head;
      head = i;
    }
  }
}

// Prefix and tail must be set by now. The flag and count come first, since a rebuild chains only
// keyed entries and sizes the table by the count.
void HandleCache::key_insert(std::uint32_t i) {
  Entry &e = at(i);
  e.keyed_ = true;
  ++keyed_count_;
  if (e.inside_) ++inside_count_;
  if (keyed_count_ > by_key_.size()) {
    rebuild_indexes();  // which chains it too
    return;
  }
  std::uint32_t &head = by_key_[key_hash({e.prefix_, e.tail()}) & (by_key_.size() - 1)];
  e.key_next_ = head;
  head = i;
}

// The entry must be in the table: the search for the link to it has no end test.
void HandleCache::key_erase(std::uint32_t i) {
  Entry &e = at(i);
  std::uint32_t *link = &by_key_[key_hash({e.prefix_, e.tail()}) & (by_key_.size() - 1)];
  while (*link != i) link = &at(*link).key_next_;
  *link = e.key_next_;
  e.key_next_ = kNone;
  e.keyed_ = false;
  --keyed_count_;
  if (e.inside_) --inside_count_;
}

std::uint32_t HandleCache::child_find(std::uint32_t parent, std::string_view name) const {
  if (by_name_.empty()) return kNone;
  std::uint32_t i = by_name_[name_hash(parent, name) & (by_name_.size() - 1)];
  while (i != kNone && (at(i).parent_ != parent || at(i).name() != name)) i = at(i).name_next_;
  return i;
}

void HandleCache::name_insert(std::uint32_t i) {
  if (nodes_ > by_name_.size()) {
    rebuild_indexes();  // which chains it too
    return;
  }
  Entry &e = at(i);
  std::uint32_t &head = by_name_[name_hash(e.parent_, e.name()) & (by_name_.size() - 1)];
  e.name_next_ = head;
  head = i;
}

void HandleCache::name_erase(std::uint32_t i) {
  Entry &e = at(i);
  std::uint32_t *link = &by_name_[name_hash(e.parent_, e.name()) & (by_name_.size() - 1)];
  while (*link != i) link = &at(*link).name_next_;
  *link = e.name_next_;
  e.name_next_ = kNone;
}

// The name must be set before this, since name_insert() hashes it with the parent.
void HandleCache::link(std::uint32_t i, std::uint32_t parent) {
  Entry &e = at(i);
  Entry &p = at(parent);
  e.parent_ = parent;
  e.prev_sibling_ = kNone;
  e.next_sibling_ = p.first_child_;
  if (p.first_child_ != kNone) at(p.first_child_).prev_sibling_ = i;
  p.first_child_ = i;
  name_insert(i);
}

// Only for a node with a parent. The name goes from its table first, while parent_ still leads to
// the right bucket.
void HandleCache::unlink(std::uint32_t i) {
  name_erase(i);
  Entry &e = at(i);
  if (e.prev_sibling_ != kNone)
    at(e.prev_sibling_).next_sibling_ = e.next_sibling_;
  else
    at(e.parent_).first_child_ = e.next_sibling_;
  if (e.next_sibling_ != kNone) at(e.next_sibling_).prev_sibling_ = e.prev_sibling_;
  e.parent_ = e.next_sibling_ = e.prev_sibling_ = kNone;
}

// Paths are relative, with no slash at either end: for "a/b" the name a is looked up under the
// root, then `from` is 2 and b is looked up under a. Nodes made here have no key, so the caller
// must key the last one or hang a child on it for prune() to leave it.
std::uint32_t HandleCache::walk(std::string_view path, bool make) {
  if (root_ == kNone) {
    if (!make) return kNone;
    root_ = allocate();
    at(root_).inside_ = true;
    ++nodes_;
  }
  std::uint32_t node = root_;
  // "" is the root; "a/b" its child a's child b.
  for (std::size_t from = 0; !path.empty() && from <= path.size();) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view name = path.substr(from, slash - from);
    std::uint32_t child = child_find(node, name);
    if (child == kNone) {
      if (!make) return kNone;
      child = allocate();
      at(child).inside_ = true;
      set_bytes(at(child), {}, name);
      // Counted before link(), which compares nodes_ with the bucket count.
      ++nodes_;
      link(child, node);
    }
    node = child;
    from = slash + 1;
  }
  return node;
}

// Releases a node that has neither key nor children, then its parents for as long as the same
// holds. If only "a/b/c" had a key and loses it, c, b, a and the root all go.
void HandleCache::prune(std::uint32_t i) {
  while (i != kNone) {
    const Entry &e = at(i);
    if (e.keyed_ || e.first_child_ != kNone) return;
    const std::uint32_t parent = e.parent_;
    if (parent != kNone)
      unlink(i);
    else
      root_ = kNone;
    --nodes_;
    release(i);
    i = parent;
  }
}

// Takes the key from an entry. One outside is nothing without it and is released; one inside keeps
// its name, as folders below may need it for their paths. `keep_node` spares a node about to get
// another key.
void HandleCache::unkey(std::uint32_t i, bool keep_node) {
  key_erase(i);
  Entry &e = at(i);
  if (!e.inside_) {
    --outside_;
    release(i);
    return;
  }
  e.prefix_ = 0;
  set_bytes(e, {}, e.name());
  if (!keep_node) prune(i);
}

void HandleCache::remove_subtree(std::uint32_t top) {
  const std::uint32_t parent = at(top).parent_;
  if (parent != kNone)
    unlink(top);
  else
    root_ = kNone;
  // Below `top` nothing needs unlinking: its nodes go all together.
  std::vector<std::uint32_t> pending{top};
  while (!pending.empty()) {
    const std::uint32_t i = pending.back();
    pending.pop_back();
    // The children's names leave the table while their bytes are still there; the sibling links
    // stay intact until each child's own turn.
    for (std::uint32_t c = at(i).first_child_; c != kNone; c = at(c).next_sibling_) {
      name_erase(c);
      pending.push_back(c);
    }
    if (at(i).keyed_) key_erase(i);
    --nodes_;
    release(i);
  }
  prune(parent);
}

HandleCache::Entry *HandleCache::find(std::string_view key) {
  const std::uint32_t i = key_find(split(key, false));
  if (i == kNone) return nullptr;
  Entry &e = at(i);
  // Marked outside before the last forget_outside(): dropped now that it is met, and reported as
  // not known.
  if (!e.inside_ && e.parent_ != outside_gen_) {
    unkey(i, false);
    return nullptr;
  }
  return &e;
}

// The result is the memo itself, so it lasts only until a call for another entry or after a
// change. It is "" for the root and for an entry outside.
const std::string &HandleCache::path(const Entry &e) const {
  if (memo_of_ == &e && memo_version_ == version_) return memo_;
  memo_.clear();
  if (e.inside_) {
    std::size_t size = 0;
    for (const Entry *n = &e; n->parent_ != kNone; n = &at(n->parent_))
      size += n->name().size() + 1;
    // Each name was counted with a slash, one too many. For "a/b" that is 4, so 3 bytes, filled
    // from the end: b at 2, the slash at 1, a at 0.
    memo_.resize(size > 0 ? size - 1 : 0);
    std::size_t end = memo_.size();
    for (const Entry *n = &e; n->parent_ != kNone; n = &at(n->parent_)) {
      const std::string_view name = n->name();
      end -= name.size();
      if (!name.empty()) std::memcpy(memo_.data() + end, name.data(), name.size());
      if (end > 0) memo_[--end] = '/';
    }
  }
  memo_of_ = &e;
  memo_version_ = version_;
  return memo_;
}

// Puts the key at `path`, taking it from wherever it was. `marked` goes along with the key, while
// `mark` starts again from 0.
HandleCache::Entry &HandleCache::set_inside(std::string_view key, std::string_view path) {
  bool marked = false;
  if (const std::uint32_t known = key_find(split(key, false)); known != kNone) {
    const Entry &e = at(known);
    if (e.inside_ && this->path(e) == path) return at(known);
    marked = e.marked;
    // Must come before walk(): in a change from "a/b" to "a", pruning b afterwards would release
    // a, which has no key yet.
    unkey(known, false);
  }
  const std::uint32_t i = walk(path, true);
  if (at(i).keyed_) unkey(i, true);  // another handle at that path: its entry is gone
  const Split kept = split(key, true);
  Entry &e = at(i);
  e.prefix_ = kept.prefix;
  set_bytes(e, kept.tail, e.name());
  e.mark = 0;
  e.marked = marked;
  key_insert(i);
  return e;
}

// An entry already outside is only renewed to the current generation; one inside loses its place
// in the tree first.
void HandleCache::set_outside(std::string_view key) {
  if (outside_ >= kOutsideLimit) forget_outside();
  if (const std::uint32_t known = key_find(split(key, false)); known != kNone) {
    if (!at(known).inside_) {
      at(known).parent_ = outside_gen_;
      return;
    }
    unkey(known, false);
  }
  const std::uint32_t i = allocate();
  const Split kept = split(key, true);
  Entry &e = at(i);
  e.prefix_ = kept.prefix;
  set_bytes(e, kept.tail, {});
  e.parent_ = outside_gen_;
  key_insert(i);
  ++outside_;
}

// Keys stay on their nodes, so the folders below follow without being touched. What was known at
// `to` is dropped even if `from` is not known.
void HandleCache::moved(std::string_view from, std::string_view to) {
  if (from == to) return;
  removed(to);  // a folder replaced by the one moved there
  const std::uint32_t node = walk(from, false);
  if (node == kNone) return;
  // No folder goes into itself; should a record say so, what was known of it is dropped.
  if (from.empty() || (to.size() > from.size() && to.starts_with(from) && to[from.size()] == '/')) {
    remove_subtree(node);
    return;
  }
  const std::size_t slash = to.rfind('/');
  const std::string_view parent_path =
      slash == std::string_view::npos ? std::string_view() : to.substr(0, slash);
  const std::uint32_t parent = walk(parent_path, true);
  const std::uint32_t old_parent = at(node).parent_;
  // Unlinked under the old name, then renamed, then linked, as both steps hash the name.
  unlink(node);
  Entry &e = at(node);
  set_bytes(e, e.tail(), slash == std::string_view::npos ? to : to.substr(slash + 1));
  link(node, parent);
  // No slot was necessarily released, yet the paths of the node and all below it have changed.
  ++version_;
  // Last, because the old parent may be the new one: for "a/b" to "a/c", pruning sooner could
  // release a before c hangs on it.
  prune(old_parent);
}

void HandleCache::removed(std::string_view path) {
  const std::uint32_t node = walk(path, false);
  if (node != kNone) remove_subtree(node);
}

// The new generation makes all entries outside stale at once, to be dropped as find() meets them.
// Only at the limit are they swept out here, which makes room for set_outside().
void HandleCache::forget_outside() {
  ++outside_gen_;
  if (outside_ < kOutsideLimit) return;
  for (std::uint32_t i = 0; i < used_; ++i)
    if (const Entry &e = at(i); e.keyed_ && !e.inside_) unkey(i, false);
}

// Heap blocks are freed by hand before the slabs go, since an entry holds only the address as
// bytes.
void HandleCache::clear() {
  for (std::uint32_t i = 0; i < used_; ++i)
    if (at(i).tail_size_ == Entry::kOnHeap) delete[] heap_block(at(i).bytes_);
  slabs_.clear();
  used_ = capacity_ = 0;
  free_ = kNone;
  root_ = kNone;
  prefixes_.clear();
  // Swapped with empty vectors to give the memory back, which clear() on a vector need not do.
  std::vector<std::uint32_t>().swap(by_key_);
  std::vector<std::uint32_t>().swap(by_name_);
  keyed_count_ = inside_count_ = nodes_ = outside_ = 0;
  memo_of_ = nullptr;
  ++version_;
}

}  // namespace platform::fsevents

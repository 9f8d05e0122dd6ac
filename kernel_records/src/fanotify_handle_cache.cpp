#include <kernel_records/fanotify_handle_cache.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace platform::fsevents {

const char *HandleCache::Entry::bytes() const {
  if (!on_heap_) return bytes_;
  const char *heap;
  std::memcpy(&heap, bytes_, sizeof heap);
  return heap;
}

HandleCache::~HandleCache() { clear(); }

std::uint32_t HandleCache::allocate() {
  std::uint32_t i = free_;
  if (i != kNone) {
    free_ = at(i).key_next_;
  } else {
    if (used_ % kSlab == 0) slabs_.push_back(std::make_unique<Entry[]>(kSlab));
    i = used_++;
  }
  Entry &e = at(i);
  e = Entry{};
  e.self_ = i;
  return i;
}

void HandleCache::release(std::uint32_t i) {
  Entry &e = at(i);
  if (e.on_heap_) delete[] e.bytes();
  e = Entry{};
  e.key_next_ = free_;
  free_ = i;
  ++version_;
}

void HandleCache::set_bytes(Entry &e, std::string_view key, std::string_view name) {
  // Either may lie in the record's own bytes: both are copied out first.
  const std::size_t size = key.size() + name.size();
  char *to = size > Entry::kInline ? new char[size] : nullptr;
  char local[Entry::kInline];
  char *staged = to ? to : local;
  if (!key.empty()) std::memcpy(staged, key.data(), key.size());
  if (!name.empty()) std::memcpy(staged + key.size(), name.data(), name.size());
  if (e.on_heap_) delete[] e.bytes();
  e.on_heap_ = to != nullptr;
  if (to)
    std::memcpy(e.bytes_, &to, sizeof to);
  else if (size > 0)
    std::memcpy(e.bytes_, local, size);
  e.key_size_ = static_cast<std::uint16_t>(key.size());
  e.name_size_ = static_cast<std::uint16_t>(name.size());
}

std::size_t HandleCache::key_hash(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

std::size_t HandleCache::name_hash(std::uint32_t parent, std::string_view name) {
  return std::hash<std::string_view>{}(name) ^ (std::size_t{parent} * 0x9E3779B97F4A7C15ull);
}

std::uint32_t HandleCache::key_find(std::string_view key) const {
  if (by_key_.empty()) return kNone;
  std::uint32_t i = by_key_[key_hash(key) & (by_key_.size() - 1)];
  while (i != kNone && at(i).key() != key) i = at(i).key_next_;
  return i;
}

void HandleCache::rechain(std::vector<std::uint32_t> &buckets, std::size_t count) {
  if (count <= buckets.size() && (buckets.size() <= 16 || count * 4 > buckets.size())) return;
  std::size_t size = 16;
  while (size < count) size *= 2;
  buckets.assign(size, kNone);
}

void HandleCache::rebuild_indexes() {
  rechain(by_key_, keyed_count_);
  rechain(by_name_, nodes_);
  std::fill(by_key_.begin(), by_key_.end(), kNone);
  std::fill(by_name_.begin(), by_name_.end(), kNone);
  for (std::uint32_t i = 0; i < used_; ++i) {
    Entry &e = at(i);
    if (e.keyed_) {
      std::uint32_t &head = by_key_[key_hash(e.key()) & (by_key_.size() - 1)];
      e.key_next_ = head;
      head = i;
    }
    if (e.inside_ && e.parent_ != kNone) {
      std::uint32_t &head = by_name_[name_hash(e.parent_, e.name()) & (by_name_.size() - 1)];
      e.name_next_ = head;
      head = i;
    }
  }
}

void HandleCache::key_insert(Entry &e) {
  e.keyed_ = true;
  ++keyed_count_;
  if (e.inside_) ++inside_count_;
  if (keyed_count_ > by_key_.size()) {
    rebuild_indexes();  // chains it too
    return;
  }
  std::uint32_t &head = by_key_[key_hash(e.key()) & (by_key_.size() - 1)];
  e.key_next_ = head;
  head = e.self_;
}

void HandleCache::key_erase(Entry &e) {
  std::uint32_t *link = &by_key_[key_hash(e.key()) & (by_key_.size() - 1)];
  while (*link != e.self_) link = &at(*link).key_next_;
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

void HandleCache::name_insert(Entry &e) {
  if (nodes_ > by_name_.size()) {
    rebuild_indexes();  // chains it too
    return;
  }
  std::uint32_t &head = by_name_[name_hash(e.parent_, e.name()) & (by_name_.size() - 1)];
  e.name_next_ = head;
  head = e.self_;
}

void HandleCache::name_erase(Entry &e) {
  std::uint32_t *link = &by_name_[name_hash(e.parent_, e.name()) & (by_name_.size() - 1)];
  while (*link != e.self_) link = &at(*link).name_next_;
  *link = e.name_next_;
  e.name_next_ = kNone;
}

void HandleCache::link(Entry &e, std::uint32_t parent) {
  Entry &p = at(parent);
  e.parent_ = parent;
  e.prev_sibling_ = kNone;
  e.next_sibling_ = p.first_child_;
  if (p.first_child_ != kNone) at(p.first_child_).prev_sibling_ = e.self_;
  p.first_child_ = e.self_;
  name_insert(e);
}

void HandleCache::unlink(Entry &e) {
  name_erase(e);
  if (e.prev_sibling_ != kNone)
    at(e.prev_sibling_).next_sibling_ = e.next_sibling_;
  else
    at(e.parent_).first_child_ = e.next_sibling_;
  if (e.next_sibling_ != kNone) at(e.next_sibling_).prev_sibling_ = e.prev_sibling_;
  e.parent_ = e.next_sibling_ = e.prev_sibling_ = kNone;
}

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
      Entry &c = at(child);
      c.inside_ = true;
      set_bytes(c, {}, name);
      ++nodes_;
      link(c, node);
    }
    node = child;
    from = slash + 1;
  }
  return node;
}

void HandleCache::prune(std::uint32_t i) {
  while (i != kNone) {
    Entry &e = at(i);
    if (e.keyed_ || e.first_child_ != kNone) return;
    const std::uint32_t parent = e.parent_;
    if (parent != kNone)
      unlink(e);
    else
      root_ = kNone;
    --nodes_;
    release(i);
    i = parent;
  }
}

void HandleCache::unkey(Entry &e, bool keep_node) {
  key_erase(e);
  if (!e.inside_) {
    --outside_;
    release(e.self_);
  } else {
    set_bytes(e, {}, e.name());
    if (!keep_node) prune(e.self_);
  }
}

void HandleCache::remove_subtree(std::uint32_t top) {
  const std::uint32_t parent = at(top).parent_;
  if (parent != kNone)
    unlink(at(top));
  else
    root_ = kNone;
  // Below `top` nothing needs unlinking: its nodes go all together.
  std::vector<std::uint32_t> pending{top};
  while (!pending.empty()) {
    const std::uint32_t i = pending.back();
    pending.pop_back();
    Entry &e = at(i);
    for (std::uint32_t c = e.first_child_; c != kNone; c = at(c).next_sibling_) {
      name_erase(at(c));
      pending.push_back(c);
    }
    if (e.keyed_) key_erase(e);
    --nodes_;
    release(i);
  }
  prune(parent);
}

HandleCache::Entry *HandleCache::find(std::string_view key) {
  const std::uint32_t i = key_find(key);
  if (i == kNone) return nullptr;
  Entry &e = at(i);
  if (!e.inside_ && e.outside_gen_ != outside_gen_) {
    unkey(e, false);
    return nullptr;
  }
  return &e;
}

const std::string &HandleCache::path(const Entry &e) const {
  if (memo_of_ == e.self_ && memo_version_ == version_) return memo_;
  memo_.clear();
  if (e.inside_) {
    std::size_t size = 0;
    for (const Entry *n = &e; n->parent_ != kNone; n = &at(n->parent_)) size += n->name_size_ + 1;
    memo_.resize(size > 0 ? size - 1 : 0);
    std::size_t end = memo_.size();
    for (const Entry *n = &e; n->parent_ != kNone; n = &at(n->parent_)) {
      const std::string_view name = n->name();
      end -= name.size();
      std::memcpy(memo_.data() + end, name.data(), name.size());
      if (end > 0) memo_[--end] = '/';
    }
  }
  memo_of_ = e.self_;
  memo_version_ = version_;
  return memo_;
}

HandleCache::Entry &HandleCache::set_inside(std::string_view key, std::string_view path) {
  bool marked = false;
  if (const std::uint32_t known = key_find(key); known != kNone) {
    Entry &e = at(known);
    if (e.inside_ && this->path(e) == path) return e;
    marked = e.marked;
    unkey(e, false);
  }
  Entry &e = at(walk(path, true));
  if (e.keyed_) unkey(e, true);  // another handle at that path: its entry is gone
  set_bytes(e, key, e.name());
  key_insert(e);
  e.mark = 0;
  e.marked = marked;
  return e;
}

void HandleCache::set_outside(std::string_view key) {
  if (outside_ >= kOutsideLimit) forget_outside();
  if (const std::uint32_t known = key_find(key); known != kNone) {
    Entry &e = at(known);
    if (!e.inside_) {
      e.outside_gen_ = outside_gen_;
      return;
    }
    unkey(e, false);
  }
  Entry &e = at(allocate());
  set_bytes(e, key, {});
  e.outside_gen_ = outside_gen_;
  key_insert(e);
  ++outside_;
}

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
  const std::uint32_t parent =
      walk(slash == std::string_view::npos ? std::string_view() : to.substr(0, slash), true);
  Entry &e = at(node);
  const std::uint32_t old_parent = e.parent_;
  unlink(e);
  set_bytes(e, e.key(), slash == std::string_view::npos ? to : to.substr(slash + 1));
  link(e, parent);
  ++version_;
  prune(old_parent);
}

void HandleCache::removed(std::string_view path) {
  const std::uint32_t node = walk(path, false);
  if (node != kNone) remove_subtree(node);
}

void HandleCache::forget_outside() {
  ++outside_gen_;
  if (outside_ < kOutsideLimit) return;
  for (std::uint32_t i = 0; i < used_; ++i)
    if (Entry &e = at(i); e.keyed_ && !e.inside_) unkey(e, false);
}

void HandleCache::clear() {
  for (std::uint32_t i = 0; i < used_; ++i)
    if (at(i).on_heap_) delete[] at(i).bytes();
  slabs_.clear();
  used_ = 0;
  free_ = kNone;
  root_ = kNone;
  std::vector<std::uint32_t>().swap(by_key_);
  std::vector<std::uint32_t>().swap(by_name_);
  keyed_count_ = inside_count_ = nodes_ = outside_ = 0;
  memo_of_ = kNone;
  ++version_;
}

}  // namespace platform::fsevents

/*
 * Keeps folders as nodes linked to parent and siblings, with a hash index on (parent, name) to
 * look up one child. Nodes live in slabs that do not move, so a pointer to one holds until the
 * node is recycled through the free list. The index hashes a node by its current parent and name,
 * so both must stay unchanged between index() and unindex(). The root is in no bucket. A removed
 * node that a crawl queue still holds is only marked dead, and free_dead() recycles it later.
 */
#include "folder_tree.h"

#include <algorithm>
#include <functional>

namespace platform::fsevents {

// From 13 bytes on, a name goes to the heap and inline_ holds the pointer, copied by memcpy
// because inline_ is not aligned for one. `name` must not view this node's own name, which is
// dropped first.
void FolderNode::set_name(std::string_view name) {
  drop_name();
  if (name.size() < sizeof inline_) {
    if (!name.empty()) std::memcpy(inline_, name.data(), name.size());
    length_ = static_cast<std::uint8_t>(name.size());
    return;
  }
  char *heap = new char[sizeof(std::size_t) + name.size()];
  const std::size_t size = name.size();
  std::memcpy(heap, &size, sizeof size);
  std::memcpy(heap + sizeof size, name.data(), name.size());
  std::memcpy(inline_, &heap, sizeof heap);
  length_ = kOnHeap;
}

void FolderNode::drop_name() {
  if (length_ == kOnHeap) {
    char *heap;
    std::memcpy(&heap, inline_, sizeof heap);
    delete[] heap;
  }
  length_ = 0;
}

FolderTree::~FolderTree() {
  if (root_) remove(root_);
}

FolderNode *FolderTree::create() {
  FolderNode *node;
  if (free_) {
    node = free_;
    free_ = node->hash_next;
  } else {
    if (slab_used_ == slab_size_) {
      slab_size_ = slabs_.empty() ? kFirstSlab : std::min(2 * slab_size_, kSlab);
      slabs_.push_back(std::make_unique<FolderNode[]>(slab_size_));
      slab_used_ = 0;
    }
    node = &slabs_.back()[slab_used_++];
  }
  // A reused node still carries its old marks, and its free-list link in hash_next; its name was
  // emptied by destroy().
  node->parent = node->first_child = node->next_sibling = node->prev_sibling = nullptr;
  node->hash_next = nullptr;
  node->wd = -1;
  node->mark = 0;
  node->queued = node->dead = false;
  return node;
}

void FolderTree::destroy(FolderNode *node) {
  node->set_name({});
  node->hash_next = free_;
  free_ = node;
}

FolderNode *FolderTree::make_root() {
  if (root_) remove(root_);
  root_ = create();
  count_ = 1;
  return root_;
}

std::size_t FolderTree::bucket_of(const FolderNode *parent, std::string_view name) const {
  std::size_t h = std::hash<std::string_view>{}(name);
  h ^= reinterpret_cast<std::uintptr_t>(parent) * 0x9E3779B97F4A7C15ULL;
  // The mask needs a bucket count that is a power of two (64, then doubled); the shift folds high
  // bits into the low ones it keeps.
  return (h ^ (h >> 29)) & (buckets_.size() - 1);
}

FolderNode *FolderTree::find_child(const FolderNode *parent, std::string_view name) const {
  if (buckets_.empty()) return nullptr;
  for (FolderNode *n = buckets_[bucket_of(parent, name)]; n; n = n->hash_next)
    if (n->parent == parent && n->name() == name) return n;
  return nullptr;
}

void FolderTree::grow() {
  std::vector<FolderNode *> old(buckets_.empty() ? 64 : buckets_.size() * 2, nullptr);
  // Swapped first, so that bucket_of() below already works with the new size.
  old.swap(buckets_);
  for (FolderNode *head : old) {
    while (head) {
      FolderNode *next = head->hash_next;
      FolderNode *&slot = buckets_[bucket_of(head->parent, head->name())];
      head->hash_next = slot;
      slot = head;
      head = next;
    }
  }
}

void FolderTree::index(FolderNode *node) {
  // Two folders a bucket on average: a short chain costs less than the
  // 8 bytes a folder another doubling would.
  if (count_ >= buckets_.size() * 2) grow();
  FolderNode *&slot = buckets_[bucket_of(node->parent, node->name())];
  node->hash_next = slot;
  slot = node;
}

// The chain is walked with no check for its end: the node must be in the index, under the parent
// and name it has now.
void FolderTree::unindex(FolderNode *node) {
  FolderNode **p = &buckets_[bucket_of(node->parent, node->name())];
  while (*p != node) p = &(*p)->hash_next;
  *p = node->hash_next;
  node->hash_next = nullptr;
}

void FolderTree::link(FolderNode *node, FolderNode *parent) {
  node->parent = parent;
  node->prev_sibling = nullptr;
  node->next_sibling = parent->first_child;
  if (parent->first_child) parent->first_child->prev_sibling = node;
  parent->first_child = node;
}

void FolderTree::unlink(FolderNode *node) {
  if (node->prev_sibling)
    node->prev_sibling->next_sibling = node->next_sibling;
  else if (node->parent)
    node->parent->first_child = node->next_sibling;
  if (node->next_sibling) node->next_sibling->prev_sibling = node->prev_sibling;
  node->prev_sibling = node->next_sibling = nullptr;
}

FolderNode *FolderTree::add_child(FolderNode *parent, std::string_view name) {
  FolderNode *node = create();
  node->set_name(name);
  link(node, parent);
  index(node);
  ++count_;
  return node;
}

// The order matters: unindex() needs the old parent and name, index() the new ones. Nodes below
// stay indexed, since they hash by their parent's address, which does not change.
void FolderTree::move(FolderNode *node, FolderNode *parent, std::string_view name) {
  unindex(node);
  unlink(node);
  node->set_name(name);
  link(node, parent);
  index(node);
}

void FolderTree::release(FolderNode *node) {
  --count_;
  // The queue still points at this node, so its memory stays; its links go, as the nodes they lead
  // to may be reused.
  if (node->queued) {
    node->dead = true;
    node->parent = node->first_child = node->next_sibling = node->prev_sibling = nullptr;
  } else {
    destroy(node);
  }
}

void FolderTree::remove_children(FolderNode *top) {
  FolderNode *n = top->first_child;
  if (!n) return;
  // Post-order, so that a node is freed only after everything below it.
  while (n->first_child) n = n->first_child;
  for (;;) {
    FolderNode *next;
    // The successor is picked before `n` is released. With a (holding x and y) and then b below
    // `top`, the order is x, y, a, b.
    if (n->parent == top && !n->next_sibling) {
      next = nullptr;
    } else if (n->next_sibling) {
      next = n->next_sibling;
      while (next->first_child) next = next->first_child;
    } else {
      next = n->parent;
    }
    unindex(n);
    release(n);
    if (!next) break;
    n = next;
  }
  top->first_child = nullptr;
}

void FolderTree::remove(FolderNode *node) {
  remove_children(node);
  if (node == root_) {
    root_ = nullptr;
  } else {
    unindex(node);
    unlink(node);
  }
  release(node);
}

void FolderTree::append_path(const FolderNode *node, std::string &out) {
  const FolderNode *chain[64];
  std::vector<const FolderNode *> deep;
  std::size_t depth = 0;
  // Names are gathered upwards and written from the last back: for a/b/c the chain is c, b, a. A
  // dead node has no parent, so it adds nothing, just as the root does.
  for (const FolderNode *n = node; n->parent; n = n->parent) {
    if (depth < std::size(chain))
      chain[depth] = n;
    else
      deep.push_back(n);
    ++depth;
  }
  bool first = true;
  for (std::size_t i = depth; i-- > 0;) {
    const FolderNode *n = i < std::size(chain) ? chain[i] : deep[i - std::size(chain)];
    if (!first) out += '/';
    out += n->name();
    first = false;
  }
}

}  // namespace platform::fsevents

// The folders a backend watches, as a tree of names with parent links: a
// folder's path is built on demand, so each folder costs its name and a few
// pointers rather than a full path per watch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fsevents {

// 64 bytes, names of up to 12 bytes kept inside: most folder names fit.
struct FolderNode {
  FolderNode *parent = nullptr;
  FolderNode *first_child = nullptr;
  FolderNode *next_sibling = nullptr;
  FolderNode *prev_sibling = nullptr;
  FolderNode *hash_next = nullptr;  // chain in the tree's (parent, name) index
  int wd = -1;                      // the kernel's watch, -1 when none
  std::uint32_t mark = 0;           // free for the backend (last batch it was reported in)
  bool queued = false;              // a crawl queue holds it: freed by the queue, not the tree
  bool dead = false;                // removed from the tree while queued

  FolderNode() = default;
  FolderNode(const FolderNode &) = delete;
  FolderNode &operator=(const FolderNode &) = delete;
  ~FolderNode() { drop_name(); }

  // Empty for the root.
  std::string_view name() const {
    if (length_ != kOnHeap) return {inline_, length_};
    const char *heap;
    std::memcpy(&heap, inline_, sizeof heap);
    return {heap + sizeof(std::size_t), *reinterpret_cast<const std::size_t *>(heap)};
  }
  void set_name(std::string_view name);

 private:
  static constexpr std::uint8_t kOnHeap = 0xFF;
  void drop_name();

  std::uint8_t length_ = 0;  // of an inline name, or kOnHeap
  char inline_[13] = {};     // the name, or a pointer to its length and bytes
};
static_assert(sizeof(FolderNode) == 64);

class FolderTree {
 public:
  FolderTree() = default;
  FolderTree(const FolderTree &) = delete;
  FolderTree &operator=(const FolderTree &) = delete;
  ~FolderTree();

  FolderNode *root() const { return root_; }
  // Replaces any existing tree with a lone root.
  FolderNode *make_root();
  FolderNode *find_child(const FolderNode *parent, std::string_view name) const;
  // The caller knows there is no child of that name yet.
  FolderNode *add_child(FolderNode *parent, std::string_view name);
  // Moves `node` (with its subtree) under `parent` as `name`; the caller knows
  // no sibling has that name.
  void move(FolderNode *node, FolderNode *parent, std::string_view name);
  // Removes `node` and everything below it (the root too). Queued nodes are
  // only marked dead: their queue frees them with free_dead().
  void remove(FolderNode *node);
  // Removes what lies below `node`, keeping it.
  void remove_children(FolderNode *node);
  void free_dead(FolderNode *node) { destroy(node); }

  // Calls f(node) for `top` and every node below it, parents first.
  template <class F>
  static void visit(FolderNode *top, F &&f) {
    FolderNode *n = top;
    for (;;) {
      f(n);
      if (n->first_child) {
        n = n->first_child;
        continue;
      }
      while (n != top && !n->next_sibling) n = n->parent;
      if (n == top) return;
      n = n->next_sibling;
    }
  }

  // Appends the node's path relative to the root ("" for the root, "a/b").
  static void append_path(const FolderNode *node, std::string &out);
  std::size_t size() const { return count_; }

 private:
  std::size_t bucket_of(const FolderNode *parent, std::string_view name) const;
  void index(FolderNode *node);
  void unindex(FolderNode *node);
  void link(FolderNode *node, FolderNode *parent);
  void unlink(FolderNode *node);
  void grow();
  void release(FolderNode *node);
  FolderNode *create();
  void destroy(FolderNode *node);

  // Nodes come from slabs, and go back to a free list. The first slabs are
  // small, each twice the last up to kSlab: a root watched alone needs one
  // node, and a thousand such streams would otherwise make 64 MiB of them.
  static constexpr std::size_t kFirstSlab = 4;
  static constexpr std::size_t kSlab = 1024;
  std::vector<std::unique_ptr<FolderNode[]>> slabs_;
  std::size_t slab_size_ = 0, slab_used_ = 0;
  FolderNode *free_ = nullptr;  // chained through hash_next

  FolderNode *root_ = nullptr;
  std::vector<FolderNode *> buckets_;
  std::size_t count_ = 0;
};

}  // namespace platform::fsevents

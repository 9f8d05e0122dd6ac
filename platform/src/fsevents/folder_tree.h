// The folders a backend watches, as a tree of names with parent links: a
// folder's path is built on demand, so each folder costs its name and a few
// pointers rather than a full path per watch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fsevents {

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
  std::string name;                 // empty for the root
};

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
  static void free_dead(FolderNode *node) { delete node; }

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

  FolderNode *root_ = nullptr;
  std::vector<FolderNode *> buckets_;
  std::size_t count_ = 0;
};

}  // namespace platform::fsevents

// Folder operands watched with every folder below them (-r): one whole-tree
// "dirsentry" subscription each. The platform stream follows the tree, so the
// program reads no folder and keeps nothing per folder: new folders are heard
// as soon as the platform watches them, removed ones simply fall silent.
#pragma once

#include <platform/FSEvents.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"
#include "plugin_module.h"

namespace dirsentry_cli {

struct TreeChange {
  std::string_view watch;  // the folder operand, as the host resolved it
  std::string_view path;   // the changed folder as the disk spells it, ending with "/"
  FSEventStreamEventFlags flags;
};

class TreeWatches {
 public:
  using ChangeFn = std::function<void(const TreeChange &change)>;

  TreeWatches(const PluginModule &plugin, ChangeFn on_change);
  ~TreeWatches();
  TreeWatches(const TreeWatches &) = delete;
  TreeWatches &operator=(const TreeWatches &) = delete;

  // Subscribes a checked folder operand and its whole tree; on failure says
  // why, and nothing is left behind.
  std::optional<Failure> add(const std::string &operand);

  std::size_t size() const { return trees_.size(); }
  // The distinct platform streams that serve the subscriptions.
  std::vector<ConstFSEventStreamRef> platform_streams() const;

 private:
  struct Tree;
  static void on_event(void *arg, const char *path, FSEventStreamEventFlags flags);

  const PluginModule &plugin_;
  ChangeFn on_change_;
  std::vector<std::unique_ptr<Tree>> trees_;
};

}  // namespace dirsentry_cli

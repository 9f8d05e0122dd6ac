// Every folder the program watches: one tree per folder operand, each folder
// with its own "dirsentry" subscription. With recursion, a tree follows the
// file system: a notification for a folder makes it re-read, so subfolders
// that appear are watched and those that go away are let go.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "failure.h"
#include "plugin_module.h"

namespace dirsentry_cli {

class WatchSet {
 public:
  // `watch` is the folder operand, as the host resolved it.
  using NotifyFn = std::function<void(std::string_view watch, std::string_view path)>;
  using WarnFn = std::function<void(const std::string &message)>;
  // Called as start-up subscribes folders; false stops it early.
  using TickFn = std::function<bool(size_t subscriptions)>;

  WatchSet(const PluginModule &plugin, bool recursive, NotifyFn notify, WarnFn warn);
  ~WatchSet();
  WatchSet(const WatchSet &) = delete;
  WatchSet &operator=(const WatchSet &) = delete;

  // Subscribes a checked folder operand and, with recursion, every folder
  // below it. A subfolder that cannot be read or whose path is too long is
  // reported through WarnFn and left out; one that the host or platform
  // refuses is a failure.
  std::optional<Failure> add_operand(const std::string &path, const TickFn &tick);

  // From now on, folders that appear are announced as notifications of their
  // own: changes made in them before their subscription was in place would
  // otherwise go unseen.
  void start_following() { following_ = true; }

  // Re-reads the folders notified since the last call (with recursion).
  void refresh_notified();

  size_t subscription_count() const { return subscriptions_; }
  // The distinct platform streams that serve the subscriptions.
  std::vector<ConstFSEventStreamRef> platform_streams() const;

 private:
  struct Folder;
  struct Tree;

  static void on_delivery(void *arg, const char *path);
  std::optional<Failure> attach(Tree &tree, Folder *parent, const std::string &fs_path,
                                bool at_startup, std::unique_ptr<Folder> &out);
  // For an operand: whether the plug-in attached it to a platform stream,
  // which its tree then keeps.
  bool attached(Tree &tree, const Folder *parent, const Folder &folder, std::string &error) const;
  // At start-up: subscribes every folder below an operand whose subfolders
  // are `names`; any failure is fatal.
  std::optional<Failure> subscribe_tree(Folder &top, const std::vector<std::string> &names,
                                        const TickFn &tick);
  // Later: subscribes new folders and those below them; failures are warned
  // about.
  void grow(Folder &from, std::vector<std::string> names);
  void refresh(Folder &folder);
  void forget_subtree(Folder &folder);

  const PluginModule &plugin_;
  bool recursive_;
  NotifyFn notify_;
  WarnFn warn_;
  bool following_ = false;
  size_t subscriptions_ = 0;
  std::vector<std::unique_ptr<Tree>> trees_;
  std::unordered_set<Folder *> notified_;
  // How many subscriptions watch each folder, by the path events give it.
  std::unordered_map<std::string, int> event_paths_;
};

}  // namespace dirsentry_cli

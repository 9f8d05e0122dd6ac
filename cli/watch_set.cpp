#include "watch_set.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_set>

#include "composed_form.h"
#include "folder_listing.h"
#include "host_folder.h"
#include "subscription.h"
#include "text_escape.h"
#include "tree_listing.h"

namespace dirsentry_cli {

struct WatchSet::Folder {
  WatchSet *set;
  Tree *tree;
  std::string path;        // absolute, ends with "/"
  std::string event_path;  // `path` as events spell it
  std::map<std::string, std::unique_ptr<Folder>> children;
  Subscription subscription;
};

// Folders below an operand join the platform stream of their operand (or of
// an operand inside it), which lives as long as that operand's subscription:
// the operands' streams are all the streams there are.
struct WatchSet::Tree {
  std::string watch;
  std::unique_ptr<Folder> top;
  ConstFSEventStreamRef stream = nullptr;
};

WatchSet::WatchSet(const PluginModule &plugin, bool recursive, NotifyFn notify, WarnFn warn)
    : plugin_(plugin), recursive_(recursive), notify_(std::move(notify)), warn_(std::move(warn)) {}

WatchSet::~WatchSet() = default;

void WatchSet::on_delivery(void *arg, const char *path) {
  auto *folder = static_cast<Folder *>(arg);
  WatchSet &set = *folder->set;
  // The plug-in matches folders without regard to letter case, but here two
  // names that differ only in case are two folders: an event for a folder
  // that is watched under exactly its own path belongs to that subscription.
  if (folder->event_path != path && set.event_paths_.contains(path)) return;
  set.notify_(folder->tree->watch, path);
  if (set.recursive_) set.notified_.insert(folder);
}

std::optional<Failure> WatchSet::attach(Tree &tree, Folder *parent, const std::string &fs_path,
                                        bool at_startup, std::unique_ptr<Folder> &out) {
  // The plug-in keeps a folder with its final "/" in a host path buffer.
  if (parent != nullptr && fs_path.size() + 1 >= HOST_PATH_MAX) {
    warn_("not watching " + quoted(fs_path) + ": its path is too long");
    return std::nullopt;
  }
  // Event paths travel as platform strings, which hold only UTF-8.
  if (!is_valid_utf8(fs_path)) {
    std::string message = "cannot watch " + quoted(fs_path) +
                          ": its path is not UTF-8, so the platform cannot report changes in it";
    if (parent == nullptr) return Failure{kExitCannotWatch, message};
    warn_(message);
    return std::nullopt;
  }
  // A folder operand is named as the host renders it; a folder below one is
  // named by its parent's path and its own name, so it needs only its id.
  // The id is given back when host_folder goes, once "setpath" has used it.
  HostFolder host_folder;
  host_err err = parent == nullptr ? resolve_host_folder(fs_path, host_folder)
                                   : hold_folder_id(fs_path, host_folder.path_id);
  if (err == HOST_ERR_NOT_FOUND || err == HOST_ERR_INVALID) {
    if (parent == nullptr)
      return Failure{err == HOST_ERR_NOT_FOUND ? kExitNoSuchFolder : kExitNotAFolder,
                     "cannot watch " + quoted(fs_path) + ": " + host_error_text(err)};
    return std::nullopt;  // gone again since it was listed
  }
  std::string error;
  if (err != HOST_ERR_NONE) error = host_error_text(err);
  auto folder = std::make_unique<Folder>();
  folder->set = this;
  folder->tree = &tree;
  folder->path = parent == nullptr ? host_folder.path : fs_path + "/";
  if (error.empty() &&
      folder->subscription.start(host_folder.path_id.get(), &WatchSet::on_delivery, folder.get(),
                                 error) &&
      attached(tree, parent, *folder, error)) {
    ++subscriptions_;
    folder->event_path = composed_form(folder->path);
    ++event_paths_[folder->event_path];
    out = std::move(folder);
    return std::nullopt;
  }
  std::string message = "cannot watch " + quoted(fs_path) + ": " + error;
  if (at_startup || parent == nullptr) return Failure{kExitCannotWatch, message};
  warn_(message);
  return std::nullopt;
}

bool WatchSet::attached(Tree &tree, const Folder *parent, const Folder &folder,
                        std::string &error) const {
  if (parent != nullptr) return true;
  tree.stream = folder.subscription.platform_stream(plugin_);
  if (tree.stream != nullptr) return true;
  error = "the plug-in attached it to no platform event stream";
  return false;
}

std::optional<Failure> WatchSet::add_operand(const std::string &path, const TickFn &tick) {
  auto tree = std::make_unique<Tree>();
  if (auto failure = attach(*tree, nullptr, path, true, tree->top)) return failure;
  tree->watch = tree->top->path;
  Folder &top = *tree->top;
  trees_.push_back(std::move(tree));
  if (!recursive_) return std::nullopt;
  std::vector<std::string> names;
  if (!list_subfolders(top.path, names))
    return Failure{kExitUnreadable,
                   "cannot watch " + quoted(path) + ": cannot read it: " + std::strerror(errno)};
  return subscribe_tree(top, names, tick);
}

std::optional<Failure> WatchSet::subscribe_tree(Folder &top, const std::vector<std::string> &names,
                                                const TickFn &tick) {
  TreeListing listing(top.path, names);
  std::vector<Folder *> subscribed;  // by listing index; null: left out, and all below it
  for (ListedFolder entry; listing.next(entry);) {
    Folder *parent = entry.parent == ListedFolder::kTop ? &top : subscribed[entry.parent];
    subscribed.push_back(nullptr);
    if (parent == nullptr) continue;
    if (!tick(subscriptions_)) return std::nullopt;
    std::unique_ptr<Folder> child;
    entry.path.pop_back();
    if (auto failure = attach(*top.tree, parent, entry.path, true, child)) return failure;
    if (child == nullptr) continue;
    subscribed.back() = child.get();
    Folder &added = *child;
    parent->children.emplace(std::move(entry.name), std::move(child));
    if (entry.read_error != 0 && entry.read_error != ENOENT && entry.read_error != ENOTDIR)
      warn_("cannot read " + quoted(added.path) +
            ", so folders below it are not watched: " + std::strerror(entry.read_error));
  }
  return std::nullopt;
}

void WatchSet::grow(Folder &from, std::vector<std::string> names) {
  std::vector<std::pair<Folder *, std::vector<std::string>>> work;
  work.emplace_back(&from, std::move(names));
  while (!work.empty()) {
    auto [parent, list] = std::move(work.back());
    work.pop_back();
    for (const std::string &name : list) {
      if (parent->children.contains(name)) continue;
      std::unique_ptr<Folder> child;
      (void)attach(*parent->tree, parent, parent->path + name, false, child);
      if (child == nullptr) continue;
      Folder &added = *child;
      parent->children.emplace(name, std::move(child));
      if (following_) notify_(added.tree->watch, added.path);
      std::vector<std::string> below;
      if (list_subfolders(added.path, below))
        work.emplace_back(&added, std::move(below));
      else if (errno != ENOENT && errno != ENOTDIR)
        warn_("cannot read " + quoted(added.path) +
              ", so folders below it are not watched: " + std::strerror(errno));
    }
  }
}

void WatchSet::refresh_notified() {
  while (!notified_.empty()) {
    Folder *folder = *notified_.begin();
    notified_.erase(notified_.begin());
    refresh(*folder);
  }
}

void WatchSet::refresh(Folder &folder) {
  std::vector<std::string> names;
  if (!list_subfolders(folder.path, names)) {
    if (errno != ENOENT && errno != ENOTDIR) {
      warn_("cannot read " + quoted(folder.path) + ": " + std::strerror(errno));
      return;
    }
    names.clear();  // the folder itself is gone, and with it all below
  }
  std::unordered_set<std::string_view> present(names.begin(), names.end());
  for (auto it = folder.children.begin(); it != folder.children.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    forget_subtree(*it->second);
    it = folder.children.erase(it);
  }
  grow(folder, std::move(names));
}

void WatchSet::forget_subtree(Folder &folder) {
  notified_.erase(&folder);
  --subscriptions_;
  if (auto it = event_paths_.find(folder.event_path); --it->second == 0) event_paths_.erase(it);
  for (auto &[name, child] : folder.children) forget_subtree(*child);
}

std::vector<ConstFSEventStreamRef> WatchSet::platform_streams() const {
  std::unordered_set<ConstFSEventStreamRef> seen;
  std::vector<ConstFSEventStreamRef> streams;
  for (const auto &tree : trees_) {
    if (seen.insert(tree->stream).second) streams.push_back(tree->stream);
  }
  return streams;
}

}  // namespace dirsentry_cli

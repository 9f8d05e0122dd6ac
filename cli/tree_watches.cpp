/*
 * Holds one recursive plug-in object per folder operand and passes its events on to a single
 * change callback. add() checks and resolves the operand, creates and configures the object, then
 * looks up the platform stream that serves it; the tree joins the list only when all of this has
 * worked. Events come back through a static function whose argument is the tree itself, and are
 * respelled as the disk has them before they are passed on.
 */
#include "tree_watches.h"

#include <host/runtime.h>

#include <cstdint>
#include <unordered_set>

#include "composed_form.h"
#include "disk_spelling.h"
#include "host_folder.h"
#include "text_escape.h"

namespace dirsentry_cli {

// The plug-in keeps this object's address as its callback argument, so it lives behind a
// unique_ptr and stays in place when the list grows.
struct TreeWatches::Tree {
  TreeWatches *owner = nullptr;
  std::string watch;     // absolute, ends with "/", as the disk spells it
  std::string composed;  // `watch` as events spell it
  void *instance = nullptr;
  ConstFSEventStreamRef stream = nullptr;

  // Also cleans up after add(): each early return there drops the tree and so frees an object
  // already made.
  ~Tree() {
    if (instance != nullptr) object_free(instance);
  }
};

TreeWatches::TreeWatches(const PluginModule &plugin, ChangeFn on_change)
    : plugin_(plugin), on_change_(std::move(on_change)) {}

// Defined here, where Tree is a complete type, as the unique_ptr members need in order to delete
// it.
TreeWatches::~TreeWatches() = default;

void TreeWatches::on_event(void *arg, const char *path, FSEventStreamEventFlags flags) {
  const Tree &tree = *static_cast<Tree *>(arg);
  // The plug-in matches folders without regard to letter case, but here two
  // names that differ only in case are two folders: a folder named like the
  // operand in another case lies in another tree.
  std::string_view delivered(path);
  // An exact byte comparison with the event spelling: for a tree at "/Data/Pics/", an event for
  // "/data/pics/new/" is dropped.
  if (!delivered.starts_with(tree.composed)) return;
  // Only the part below the operand comes from the event: "/Data/Pics/new/" leaves "new/", which
  // is joined to the disk's spelling of the operand and then looked up.
  std::string spelt =
      disk_spelling(std::string(tree.watch).append(delivered.substr(tree.composed.size())));
  // The change holds views into the tree and a local string, so the callback must copy any text it
  // wants to keep.
  tree.owner->on_change_({tree.watch, spelt, flags});
}

std::optional<Failure> TreeWatches::add(const std::string &operand) {
  // Event paths travel as platform strings, which hold only UTF-8.
  if (!is_valid_utf8(operand))
    return Failure{kExitCannotWatch,
                   "cannot watch " + quoted(operand) +
                       ": its path is not UTF-8, so the platform cannot report changes in it"};
  HostFolder folder;
  if (host_err err = resolve_host_folder(operand, folder)) {
    // A missing folder and an operand that is not a folder get exit statuses of their own; every
    // other error counts as unable to watch.
    ExitStatus status = err == HOST_ERR_NOT_FOUND ? kExitNoSuchFolder
                        : err == HOST_ERR_INVALID ? kExitNotAFolder
                                                  : kExitCannotWatch;
    return Failure{status, "cannot watch " + quoted(operand) + ": " + host_error_text(err)};
  }
  static host_symbol *const name_space = gensym("nobox"), *const class_name = gensym("dirsentry"),
                            *const setflagcallback = gensym("setflagcallback"),
                            *const setrecursive = gensym("setrecursive"),
                            *const setpath = gensym("setpath");
  auto tree = std::make_unique<Tree>();
  tree->owner = this;
  tree->watch = folder.path;
  tree->composed = composed_form(folder.path);
  tree->instance = object_new(name_space, class_name, 0, nullptr);
  if (tree->instance == nullptr)
    return Failure{kExitCannotWatch, "cannot watch " + quoted(operand) +
                                         ": the plug-in made no \"dirsentry\" instance"};
  void *callback_args[] = {reinterpret_cast<void *>(&TreeWatches::on_event), tree.get()};
  void *recursive_args[] = {reinterpret_cast<void *>(intptr_t{1})};
  void *path_args[] = {reinterpret_cast<void *>(static_cast<intptr_t>(folder.path_id.get())),
                       nullptr};
  // The mode first, so that the instance joins its stream as a whole tree.
  if (object_method(tree->instance, setflagcallback, 2, callback_args) != HOST_ERR_NONE ||
      object_method(tree->instance, setrecursive, 1, recursive_args) != HOST_ERR_NONE ||
      object_method(tree->instance, setpath, 2, path_args) != HOST_ERR_NONE)
    return Failure{kExitBadPlugin,
                   "cannot watch " + quoted(operand) +
                       ": the \"dirsentry\" instance does not answer \"setflagcallback\", "
                       "\"setrecursive\" and \"setpath\" (a plug-in older than this program?)"};
  // Asked only after "setpath", since the object has no folder to be served for before that.
  tree->stream = plugin_.stream_of(tree->instance);
  if (tree->stream == nullptr)
    return Failure{kExitCannotWatch, "cannot watch " + quoted(operand) +
                                         ": the plug-in attached it to no platform event stream"};
  trees_.push_back(std::move(tree));
  return std::nullopt;
}

std::vector<ConstFSEventStreamRef> TreeWatches::platform_streams() const {
  std::unordered_set<ConstFSEventStreamRef> seen;
  std::vector<ConstFSEventStreamRef> streams;
  for (const auto &tree : trees_) {
    // Several trees may share one stream. Each is listed once, in the order first met, so that
    // totals taken over the streams do not count it twice.
    if (seen.insert(tree->stream).second) streams.push_back(tree->stream);
  }
  return streams;
}

}  // namespace dirsentry_cli

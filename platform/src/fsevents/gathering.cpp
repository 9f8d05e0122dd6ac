#include "gathering.h"

#include "backend.h"

namespace platform::fsevents {

namespace {

// `path` + the item (relative to its root), spelt as on disk, no final slash.
void item_path(std::string &path, const std::string &prefix, std::string_view folder,
               std::string_view name) {
  path.assign(prefix);
  if (!folder.empty()) {
    path.append(folder);
    if (!name.empty()) path += '/';
  }
  path.append(name);
  if (path.size() > 1 && path.back() == '/') path.pop_back();  // the root itself
}

// `path` + the folder (relative to its root), with the final slash.
void folder_path(std::string &path, const std::string &prefix, std::string_view folder) {
  path.assign(prefix);
  if (!folder.empty()) {
    path.append(folder);
    path += '/';
  }
}

// The part of an item's path below its root's event path ("" for the root).
std::string_view below(const std::string &path, const std::string &prefix) {
  return path.size() > prefix.size() ? std::string_view(path).substr(prefix.size())
                                     : std::string_view();
}

bool excluded(const RootPaths &root, const std::string &path) {
  return !root.excluded.empty() && is_excluded(root.excluded, below(path, root.prefix));
}

}  // namespace

Gathering::Gathering(const std::vector<std::string> &roots, std::size_t cap, bool file_level,
                     Coalescer coalescer)
    : folders_(roots, cap), coalescer_(coalescer) {
  if (file_level) items_.emplace(roots, cap);
}

void Gathering::folder_changed(const std::string &prefix, std::string_view folder,
                               FSEventStreamEventFlags flags) {
  // A file-level stream delivers items only: its backend tells it of each.
  if (items_) return;
  folder_path(path_, prefix, folder);
  folders_.add(path_, flags);
  changed();
}

void Gathering::note(const std::string &prefix, std::string_view folder,
                     FSEventStreamEventFlags flags) {
  if (!items_) {
    folder_changed(prefix, folder, flags);
    return;
  }
  // Named as folders are in folder-level streams, with the final slash.
  folder_path(path_, prefix, folder);
  items_->add(path_, flags, 0);
  // Lost events, a new root, a mount or a folder left unwatched: folders may
  // have moved unseen, at or below the folder only (the root: anywhere).
  item_stat_.forget();
  if (folder.empty()) {
    inodes_.clear();
  } else {
    const std::string_view below(path_.data(), path_.size() - 1);
    inodes_.forget(below);
    inodes_.forget_below(below);
  }
  changed();
}

void Gathering::file_root_lost(const RootPaths &root, FSEventStreamEventFlags flags) {
  item_path(path_, root.prefix, "", "");
  if (!items_) {
    folders_.add(path_, flags);
    changed();
    return;
  }
  // What was learnt of the file may be stale.
  item_stat_.forget();
  inodes_.clear();
  std::uint64_t inode = 0;
  const FSEventStreamEventFlags type = item_type(root, "", "", false, inode);
  items_->add(path_, flags | type, inode);
  changed();
}

FSEventStreamEventFlags Gathering::item_type(const RootPaths &root, std::string_view folder,
                                             std::string_view name, bool is_dir,
                                             std::uint64_t &inode) {
  folder_path_.assign(root.path);
  if (!folder.empty()) {
    if (folder_path_.size() > 1) folder_path_ += '/';
    folder_path_.append(folder);
  }
  return item_stat_.type(folder_path_, root.path.size(), name, is_dir, inode);
}

void Gathering::item_changed(const RootPaths &root, std::string_view folder, std::string_view name,
                             FSEventStreamEventFlags flags, bool is_dir) {
  if (!items_) {
    // A root that is a file tells a folder-level stream of itself: by its path.
    if (folder.empty() && name.empty()) {
      item_path(path_, root.prefix, folder, name);
      folders_.add(path_, flags & kFSEventStreamEventFlagOwnEvent);
      changed();
    }
    return;
  }
  item_path(path_, root.prefix, folder, name);
  if (excluded(root, path_)) return;
  // Known already: its type was learnt when it first changed in this batch.
  bool there = false;  // found under its path now
  if (!items_->merge_if_known(path_, flags)) {
    std::uint64_t inode = 0;
    const FSEventStreamEventFlags type = item_type(root, folder, name, is_dir, inode);
    there = inode != 0;
    // Gone already (a removal): the inode it had when last seen.
    if (there)
      inodes_.learn(path_, inode);
    else
      inode = inodes_.recall(path_);
    items_->add_new(path_, flags | type, inode);
  }
  learn_from(path_, flags, is_dir, there);
  changed();
}

void Gathering::learn_from(std::string_view path, FSEventStreamEventFlags flags, bool is_dir,
                           bool there) {
  const bool renamed = flags & kFSEventStreamEventFlagItemRenamed;
  if ((flags & kFSEventStreamEventFlagItemRemoved) || (renamed && !there)) inodes_.forget(path);
  // A folder moved in or out: the paths below it are no longer its items'.
  // (A folder removed was empty, its items' removals seen before.)
  if (is_dir && renamed) inodes_.forget_below(path);
  // A folder moved or removed: a descriptor kept for it, or for a folder
  // below it, no longer stands for its path.
  if (is_dir && (flags & (kFSEventStreamEventFlagItemRemoved | kFSEventStreamEventFlagItemRenamed)))
    item_stat_.forget();
}

void Gathering::item_renamed(const RootPaths &root, std::string_view from_folder,
                             std::string_view from_name, std::string_view to_folder,
                             std::string_view to_name, bool is_dir, FSEventStreamEventFlags own) {
  if (!items_) return;
  std::string from;
  item_path(from, root.prefix, from_folder, from_name);
  item_path(path_, root.prefix, to_folder, to_name);
  const bool from_out = excluded(root, from);
  const bool to_out = excluded(root, path_);
  if (from_out && to_out) return;
  // The destination is what is on disk now; the origin was the same item.
  std::uint64_t inode = 0;
  const FSEventStreamEventFlags type =
      kFSEventStreamEventFlagItemRenamed | own | item_type(root, to_folder, to_name, is_dir, inode);
  // Moved on or removed since: the inode it had under its old name.
  if (!inode) inode = inodes_.recall(from);
  inodes_.forget(from);
  if (is_dir) inodes_.forget_below(from);  // the paths below it are no longer theirs
  inodes_.forget(path_);                   // an item it replaced
  inodes_.learn(path_, inode);
  if (from_out)
    items_->add(path_, type, inode);  // an excluded end is outside: a move in
  else if (to_out)
    items_->add(from, type, inode);  // or out
  else
    items_->add_pair(from, path_, type, inode);
  if (is_dir) item_stat_.forget();
  changed();
}

void Gathering::handed_over(Clock::time_point now) {
  ++epoch_;
  coalescer_.flushed(now);
}

void Gathering::clear() {
  folders_.take();
  if (items_) items_->take();
  item_stat_.forget();
  inodes_.clear();
  coalescer_.clear();
}

}  // namespace platform::fsevents

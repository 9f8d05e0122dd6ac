// The folders above a stream's root, watched in the process's shared
// inotify instance so that the root's move, removal or return is seen: the
// same part for every backend.
//
// While the root is watched, each folder above it is watched for its own
// move and removal only, and the root's folder for the root's entry removed
// or renamed over too (kRootParentMask); the root's own watch sees it moved.
// What else happens in those folders (every file made in /tmp) costs
// nothing. While the root is not watched, the nearest folder above it that is
// there is watched for its entries too, to see the next folder down (or the
// root) made or moved in; so is a folder holding a symbolic link on the way,
// since the link can be changed without any folder moving.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::fsevents {

class InotifyWatches;
struct InotifyRecord;

class AncestorWatches {
 public:
  explicit AncestorWatches(InotifyWatches &watches) : watches_(watches) {}

  // Watches the folders above `root` (absolute and clean, not "/") from "/"
  // down to the nearest that is there.
  void watch(const std::string &root);
  // The root's own watch is in place on the folder `device`, `inode`: its
  // folder no longer watches for the root to be made. False when the root's
  // path no longer names that folder (its folder then watches for the
  // root's return, and the caller looks again).
  bool root_watched(dev_t device, ino_t inode);
  // The root could not be opened or watched: its folder watches its
  // entries, for the root to be made or moved. True when the walk had found
  // the root there and it is there (again) now: a caller that could not
  // open it looks again.
  bool root_unwatched();
  void unwatch();
  // Whether `r` is a record of a folder above the root, and if so whether
  // the root may have moved, gone or come back.
  bool about(const InotifyRecord &r, bool &root_may_have_changed) const;

 private:
  struct Ancestor {
    int wd;
    std::string path;
    std::string next;  // the entry on the way to the root
    bool entries;      // watched for its entries too
    bool holds_root;   // `next` is the root itself
  };

  void widen(Ancestor &a);

  InotifyWatches &watches_;
  std::vector<Ancestor> ancestors_;
};

}  // namespace platform::fsevents

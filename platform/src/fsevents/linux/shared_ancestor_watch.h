// The folders above a stream's root, watched in the process's shared
// inotify instance so that the root's move, removal or return is seen: the
// same part for every backend.
//
// While the root is watched, each folder above it is watched for its own
// move and removal only; the root's own watch sees the root moved. The
// root's folder is watched for the root's entry removed or renamed over too
// (kRootParentMask), which the root's own watch hears of late while a
// program holds the root open, but only while the root may be empty: only
// an empty folder can go that way, and the root's own watch (or marks) hears
// its entries leave. The first record of another entry of that folder that
// finds the root with entries lets go of them, and an entry of the root
// leaving that finds it empty takes them again. So what else happens in
// those folders (every file made and removed in /tmp) costs nothing. While
// the root is not watched, the nearest folder above it that is there is
// watched for its entries too, to see the next folder down (or the root)
// made or moved in; so is a folder holding a symbolic link on the way,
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
  // down to the nearest that is there, taking the root to be there: one of
  // the two calls below follows once the root has been opened, or not.
  void watch(const std::string &root);
  // The root's own watch is in place on the folder `device`, `inode`. False
  // when the root's path no longer names that folder, or is a link (its
  // folder then watches its entries, and the caller looks again).
  bool root_watched(dev_t device, ino_t inode);
  // The root could not be opened or watched: its folder watches its
  // entries, for the root to be made or moved. True when that folder had
  // watched only for the root's end and a folder is there now: a caller
  // that could not open it looks again.
  bool root_unwatched();
  // An entry of the root was removed or renamed away (or records were
  // lost): once the root is empty, its folder watches for the root's own
  // entry. True when the root may have gone before that watch was in place:
  // the caller looks again.
  bool root_entry_left();
  void unwatch();
  // Whether `r` is a record of a folder above the root, and if so whether
  // the root may have moved, gone or come back.
  bool about(const InotifyRecord &r, bool &root_may_have_changed);

 private:
  struct Ancestor {
    int wd;
    std::string path;
    std::string next;  // the entry on the way to the root
    bool entries;      // watched for its entries too
    bool holds_root;   // `next` is the root itself
    bool root_entry;   // watched for the root's entry removed or renamed over
  };

  void widen(Ancestor &a);
  static std::string child_path(const Ancestor &a);

  InotifyWatches &watches_;
  std::vector<Ancestor> ancestors_;
};

}  // namespace platform::fsevents

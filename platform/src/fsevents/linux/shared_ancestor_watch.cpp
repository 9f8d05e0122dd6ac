#include "shared_ancestor_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include "inotify_decoder.h"
#include "inotify_instance.h"
#include "inotify_masks.h"

namespace platform::fsevents {

void AncestorWatches::watch(const std::string &root) {
  for (std::size_t at = 0; at != std::string::npos;) {
    const std::size_t next = root.find('/', at + 1);
    const std::string parent = at == 0 ? "/" : root.substr(0, at);
    const std::string child = root.substr(0, next);
    struct stat st;
    const bool there = lstat(child.c_str(), &st) == 0;
    const bool way_on = there && S_ISDIR(st.st_mode);
    // The root is not watched yet: its folder watches its entries until it is.
    const bool entries = next == std::string::npos || !way_on;
    const int wd = watches_.add(parent.c_str(), entries ? kAncestorEntriesMask : kAncestorMask);
    if (wd < 0) {
      // Gone meanwhile: the folder above watches for its return.
      if (!ancestors_.empty()) widen(ancestors_.back());
      return;
    }
    ancestors_.push_back({wd, parent,
                          root.substr(at + 1, next == std::string::npos ? next : next - at - 1),
                          entries, next == std::string::npos});
    // Past a link the way goes on through its target; past nothing it ends.
    if (!there || (!way_on && !S_ISLNK(st.st_mode))) return;
    at = next;
  }
}

void AncestorWatches::widen(Ancestor &a) {
  if (a.entries) return;
  if (watches_.add(a.path.c_str(), kAncestorEntriesMask) == a.wd) a.entries = true;
}

void AncestorWatches::root_watched() {
  if (ancestors_.empty()) return;
  Ancestor &a = ancestors_.back();
  if (!a.holds_root || !a.entries) return;
  // A root that is a link is changed by its entry alone.
  struct stat st;
  const std::string root = (a.path.size() > 1 ? a.path + "/" : a.path) + a.next;
  if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (watches_.narrow(a.wd, a.path.c_str(), kRootParentMask) == a.wd) a.entries = false;
}

void AncestorWatches::unwatch() {
  for (const Ancestor &a : ancestors_) watches_.remove(a.wd);
  ancestors_.clear();
}

bool AncestorWatches::about(const InotifyRecord &r, bool &root_may_have_changed) const {
  for (const Ancestor &a : ancestors_) {
    if (a.wd != r.wd) continue;
    root_may_have_changed = (r.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED)) ||
                            (!r.name.empty() && r.name == a.next);
    return true;
  }
  return false;
}

}  // namespace platform::fsevents

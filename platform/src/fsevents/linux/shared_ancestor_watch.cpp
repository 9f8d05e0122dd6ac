#include "shared_ancestor_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "inotify_decoder.h"
#include "inotify_instance.h"
#include "inotify_masks.h"

namespace platform::fsevents {
namespace {

// Whether the folder at `path` holds anything; false for one that is not
// there (or not a folder), which its folder's watch then looks out for.
bool has_entries(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  alignas(dirent64) char buffer[1024];
  bool found = false;
  for (ssize_t n; !found && (n = getdents64(fd, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n && !found;) {
      const auto *d = reinterpret_cast<const dirent64 *>(buffer + at);
      found = std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0;
      at += d->d_reclen;
    }
  }
  close(fd);
  return found;
}

}  // namespace

void AncestorWatches::watch(const std::string &root) {
  // Past a link, a path names another folder once the link is changed, with
  // no folder moving: such watches are not shared.
  bool past_link = false;
  for (std::size_t at = 0; at != std::string::npos;) {
    const std::size_t next = root.find('/', at + 1);
    const bool last = next == std::string::npos;
    const std::string parent = at == 0 ? "/" : root.substr(0, at);
    const std::string child = root.substr(0, next);
    // A folder on the way that another stream watches as such is known to
    // be one: were it moved or gone, its record would reach this stream too.
    // The root is taken to be there: its folder watches for its entry's end,
    // and root_watched() or root_unwatched() sees to the rest once the root
    // has been opened, or not.
    struct stat st;
    const bool known = last || (!past_link && watches_.known_ancestor(child.c_str()));
    const bool there = known || lstat(child.c_str(), &st) == 0;
    const bool way_on = known || (there && S_ISDIR(st.st_mode));
    const bool entries = !way_on;
    const std::uint32_t mask = entries ? kAncestorEntriesMask
                               : last  ? kRootParentMask
                                       : kAncestorMask;
    const int wd = past_link ? watches_.add(parent.c_str(), mask)
                             : watches_.add_ancestor(parent.c_str(), mask);
    if (wd < 0) {
      // Gone meanwhile: the folder above watches for its return.
      if (!ancestors_.empty()) widen(ancestors_.back());
      return;
    }
    ancestors_.push_back({wd, parent, root.substr(at + 1, last ? next : next - at - 1), entries,
                          last, last && !entries});
    // Past a link the way goes on through its target; past nothing it ends.
    if (!there || (!way_on && !S_ISLNK(st.st_mode))) return;
    past_link = past_link || !way_on;
    at = next;
  }
}

void AncestorWatches::widen(Ancestor &a) {
  if (a.entries) return;
  if (watches_.add(a.path.c_str(), kAncestorEntriesMask) != a.wd) return;
  a.entries = true;
  a.root_entry = false;  // among its entries
}

std::string AncestorWatches::child_path(const Ancestor &a) {
  return (a.path.size() > 1 ? a.path + "/" : a.path) + a.next;
}

bool AncestorWatches::root_watched(dev_t device, ino_t inode) {
  if (ancestors_.empty() || !ancestors_.back().holds_root) return true;
  Ancestor &a = ancestors_.back();
  struct stat st;
  if (lstat(child_path(a).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device &&
      st.st_ino == inode)
    return true;
  // Replaced or gone since the walk, or a link, which is changed by its
  // entry alone: its folder watches its entries.
  widen(a);
  return false;
}

bool AncestorWatches::root_unwatched() {
  if (ancestors_.empty()) return false;
  Ancestor &a = ancestors_.back();
  if (!a.holds_root || a.entries) return false;
  // Watched only for its end, by its own watch: its folder watches its
  // entries instead.
  widen(a);
  struct stat st;
  return stat(child_path(a).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool AncestorWatches::root_entry_left() {
  if (ancestors_.empty()) return false;
  Ancestor &a = ancestors_.back();
  if (!a.holds_root || a.entries || a.root_entry || has_entries(child_path(a))) return false;
  // The watch first, then the look: a removal in between is seen by the look.
  if (watches_.add(a.path.c_str(), kRootParentMask) == a.wd) a.root_entry = true;
  return true;
}

void AncestorWatches::unwatch() {
  for (const Ancestor &a : ancestors_) watches_.remove(a.wd);
  ancestors_.clear();
}

bool AncestorWatches::about(const InotifyRecord &r, bool &root_may_have_changed) {
  for (Ancestor &a : ancestors_) {
    if (a.wd != r.wd) continue;
    root_may_have_changed = (r.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED)) ||
                            (!r.name.empty() && r.name == a.next);
    // Another entry of the root's folder, and the root has entries: the
    // folder's other entries cost nothing from here on.
    if (a.root_entry && !a.entries && !root_may_have_changed && has_entries(child_path(a)) &&
        watches_.narrow(a.wd, a.path.c_str(), kAncestorMask) == a.wd)
      a.root_entry = false;
    return true;
  }
  return false;
}

}  // namespace platform::fsevents

// The folders above a stream's root, watched with inotify for the entry that
// leads down to it, so that the root's move, removal or return is seen.
#pragma once

#include <string>
#include <vector>

namespace platform::fsevents {

class InotifyWatches;

struct AncestorWatch {
  int wd;
  std::string next;  // the entry on the way to the root
};

// Watches each folder above `root` (absolute and clean, not "/") on
// `inotify_fd`, from "/" down, appending to `out`; stops at the first that
// cannot be watched, as that one's parent watches for the rest.
void watch_ancestors(int inotify_fd, const std::string &root, std::vector<AncestorWatch> &out);
// The same, in the process's shared instance.
void watch_ancestors(InotifyWatches &watches, const std::string &root,
                     std::vector<AncestorWatch> &out);

}  // namespace platform::fsevents

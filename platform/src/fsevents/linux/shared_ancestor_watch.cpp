#include "shared_ancestor_watch.h"

#include <sys/inotify.h>

#include "inotify_masks.h"

namespace platform::fsevents {

void watch_ancestors(int inotify_fd, const std::string &root, std::vector<AncestorWatch> &out) {
  for (std::size_t at = 0; at != std::string::npos;) {
    std::size_t next = root.find('/', at + 1);
    std::string parent = at == 0 ? "/" : root.substr(0, at);
    int wd = inotify_add_watch(inotify_fd, parent.c_str(), kAncestorMask);
    if (wd < 0) return;
    out.push_back({wd, root.substr(at + 1, next == std::string::npos ? next : next - at - 1)});
    at = next;
  }
}

}  // namespace platform::fsevents

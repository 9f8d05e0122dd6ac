#include "shared_ancestor_watch.h"

#include <sys/inotify.h>

#include "inotify_instance.h"
#include "inotify_masks.h"

namespace platform::fsevents {

namespace {

template <class Add>
void watch_each_ancestor(const std::string &root, std::vector<AncestorWatch> &out, Add add) {
  for (std::size_t at = 0; at != std::string::npos;) {
    std::size_t next = root.find('/', at + 1);
    std::string parent = at == 0 ? "/" : root.substr(0, at);
    int wd = add(parent.c_str());
    if (wd < 0) return;
    out.push_back({wd, root.substr(at + 1, next == std::string::npos ? next : next - at - 1)});
    at = next;
  }
}

}  // namespace

void watch_ancestors(int inotify_fd, const std::string &root, std::vector<AncestorWatch> &out) {
  watch_each_ancestor(root, out, [&](const char *parent) {
    return inotify_add_watch(inotify_fd, parent, kAncestorMask);
  });
}

void watch_ancestors(InotifyWatches &watches, const std::string &root,
                     std::vector<AncestorWatch> &out) {
  watch_each_ancestor(root, out,
                      [&](const char *parent) { return watches.add(parent, kAncestorMask); });
}

}  // namespace platform::fsevents

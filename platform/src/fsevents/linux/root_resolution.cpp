// A stream root's resolution through its links, cheap for the siblings of a
// root already watched.
#include <sys/stat.h>

#include <cstdlib>

#include "../backend.h"
#include "inotify_instance.h"

namespace platform::fsevents {

std::string resolve_root(const std::string &path, bool &folder) {
  folder = false;
  const std::size_t slash = path.rfind('/');
  const std::string_view name = std::string_view(path).substr(slash + 1);
  // A folder above a watched root, its own folders above it too, all
  // reached without a link: the root resolves to itself unless it is a link.
  if (slash != std::string::npos && !name.empty() && name != "." && name != ".." &&
      InotifyWatches::known_ancestor(slash == 0 ? "/" : path.substr(0, slash).c_str())) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      folder = S_ISDIR(st.st_mode);
      return path;
    }
  }
  char *real = realpath(path.c_str(), nullptr);
  std::string resolved = real ? real : "";
  std::free(real);
  return resolved;
}

}  // namespace platform::fsevents

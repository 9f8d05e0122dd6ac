/*
 * Decides whether a path relative to a root is excluded, by a list that mixes relative paths,
 * "/name" entries matched at each depth, and an empty string that covers everything.
 */
#include "backend.h"

namespace platform::fsevents {

namespace {

// Whether one of the folders in `path` is called `name`.
bool has_folder_named(std::string_view path, std::string_view name) {
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

bool is_excluded(const std::vector<std::string> &excluded, std::string_view path) {
  for (const std::string &x : excluded) {
    if (x.empty()) return true;  // the root itself
    if (x[0] == '/') {
      if (has_folder_named(path, std::string_view(x).substr(1))) return true;
      continue;
    }
    // The match must end at a part's end: "a/b" covers "a/b" and "a/b/c" but not "a/bc".
    if (path.size() >= x.size() && path.compare(0, x.size(), x) == 0 &&
        (path.size() == x.size() || path[x.size()] == '/'))
      return true;
  }
  return false;
}

}  // namespace platform::fsevents

#include "path_filter.h"

#include <sys/stat.h>

#include "git_ignore.h"

namespace dirsentry_cli {
namespace {

bool any_matches(const std::vector<GlobPattern> &globs, std::string_view path) {
  for (const GlobPattern &glob : globs)
    if (glob.matches(path)) return true;
  return false;
}

// Calls `test` with the path and each folder above it, deepest last; true as
// soon as one call is.
template <typename Test>
bool path_or_above(std::string_view relative, Test test) {
  for (size_t slash = relative.find('/'); slash != std::string_view::npos;
       slash = relative.find('/', slash + 1))
    if (test(relative.substr(0, slash))) return true;
  return test(relative);
}

}  // namespace

bool PathFilter::reported(std::string_view relative, const GitIgnore *git) const {
  if (!excludes_.empty() &&
      path_or_above(relative, [&](std::string_view p) { return any_matches(excludes_, p); }))
    return false;
  if (!includes_.empty() &&
      !path_or_above(relative, [&](std::string_view p) { return any_matches(includes_, p); }))
    return false;
  return git == nullptr || !git->ignored(relative);
}

std::optional<std::string_view> relative_to(std::string_view watch, std::string_view path) {
  if (path.size() + 1 == watch.size() && watch.substr(0, path.size()) == path)
    return std::string_view();
  if (path.substr(0, watch.size()) != watch) return std::nullopt;
  std::string_view relative = path.substr(watch.size());
  while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
  return relative;
}

std::vector<std::string> excluded_folders(const std::string &folder,
                                          const std::vector<GlobPattern> &excludes, size_t limit) {
  std::vector<std::string> paths;
  for (const GlobPattern &glob : excludes) {
    if (glob.literal().empty() || paths.size() == limit) continue;
    // Every folder on the way must be a real one: below a link, the path
    // would name a tree that is not this FOLDER's.
    std::string path = folder;
    bool plain = true;
    std::string_view rest = glob.literal();
    while (plain && !rest.empty()) {
      size_t slash = rest.find('/');
      std::string_view name = rest.substr(0, slash);
      if (name.empty() || name == "." || name == "..") plain = false;
      path.append(name);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      struct stat st {};
      plain = plain && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      if (!rest.empty()) path += '/';
    }
    if (plain) paths.push_back(path);
  }
  return paths;
}

}  // namespace dirsentry_cli

#include "path_filter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>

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

bool PathFilter::reported(std::string_view relative, const GitIgnore *git, bool signal) const {
  if (!excludes_.empty() &&
      path_or_above(relative, [&](std::string_view p) { return any_matches(excludes_, p); }))
    return false;
  if (!signal && !includes_.empty() &&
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

namespace {

// The --exclude patterns that name a plain folder, each as an absolute path
// when it is a real folder all the way down (below a link, the path would
// name a tree that is not this FOLDER's).
void add_literal_folders(const std::string &folder, const std::vector<GlobPattern> &excludes,
                         size_t limit, std::vector<std::string> &paths) {
  for (const GlobPattern &glob : excludes) {
    if (glob.literal().empty() || paths.size() == limit) continue;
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
}

// The folders that a pattern with wildcards excludes, shallowest first: the
// tree is read breadth-first, never below a folder already excluded, so the
// reading costs what the watch of the rest costs.
void add_matching_folders(const std::string &folder, const std::vector<GlobPattern> &excludes,
                          size_t limit, std::vector<std::string> &paths) {
  // Opened from the FOLDER's own descriptor: each lookup walks only the
  // names below it.
  int top = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return;
  std::deque<std::string> queue{"."};
  while (!queue.empty() && paths.size() < limit) {
    std::string relative = std::move(queue.front());
    queue.pop_front();
    int fd = openat(top, relative.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
      if (fd >= 0) close(fd);
      continue;
    }
    while (dirent *entry = readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      bool is_folder = entry->d_type == DT_DIR ||
                       (entry->d_type == DT_UNKNOWN &&
                        fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISDIR(st.st_mode));
      if (!is_folder) continue;
      std::string child = relative == "." ? std::string(name) : relative + "/" + entry->d_name;
      bool literal_match = false, wildcard_match = false;
      for (const GlobPattern &glob : excludes) {
        if (!glob.matches(child)) continue;
        (glob.literal().empty() ? wildcard_match : literal_match) = true;
      }
      if (literal_match) continue;  // already among the paths, or not a plain folder
      if (wildcard_match && paths.size() < limit)
        paths.push_back(folder + child);
      else if (!wildcard_match)
        queue.push_back(std::move(child));
    }
    closedir(dir);
  }
  close(top);
}

}  // namespace

std::vector<std::string> excluded_folders(const std::string &folder,
                                          const std::vector<GlobPattern> &excludes, size_t limit) {
  std::vector<std::string> paths;
  add_literal_folders(folder, excludes, limit, paths);
  // Names at any depth go to the stream as names: no search for them.
  bool wildcards = false;
  for (const GlobPattern &glob : excludes)
    wildcards = wildcards || (glob.literal().empty() && glob.any_depth_name().empty());
  if (wildcards) add_matching_folders(folder, excludes, limit, paths);
  return paths;
}

}  // namespace dirsentry_cli

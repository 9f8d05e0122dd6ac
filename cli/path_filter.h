// --exclude, --include and --gitignore: which changes are reported, by their
// path relative to the watched FOLDER. A path is left out when it, or a
// folder above it, matches an --exclude pattern or is ignored by git; with
// --include, only a path that (or a folder above which) matches one is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glob_pattern.h"

namespace dirsentry_cli {

class GitIgnore;

class PathFilter {
 public:
  PathFilter(const std::vector<GlobPattern> &excludes, const std::vector<GlobPattern> &includes)
      : excludes_(excludes), includes_(includes) {}

  bool filters() const { return !excludes_.empty() || !includes_.empty(); }

  // `relative` has no leading or trailing slash; "" is the FOLDER itself.
  // A signal of lost events for a folder is kept unless the folder is
  // excluded: what it stands for may be included.
  bool reported(std::string_view relative, const GitIgnore *git, bool signal = false) const;

 private:
  const std::vector<GlobPattern> &excludes_;
  const std::vector<GlobPattern> &includes_;
};

// `path` (as delivered) relative to `watch` (ending in "/"), without a
// trailing slash; nothing when it does not lie in `watch`.
std::optional<std::string_view> relative_to(std::string_view watch, std::string_view path);

// The folders under `folder` (absolute, ending in "/") that --exclude leaves
// out, as absolute paths, so that the platform need not watch below them at
// all: those a plain pattern names, then those a pattern with wildcards
// matches, shallowest first (a plain name at any depth, "**/name", is left to
// the stream as a name instead). Never through a symbolic link; at most `limit`.
std::vector<std::string> excluded_folders(const std::string &folder,
                                          const std::vector<GlobPattern> &excludes, size_t limit);

}  // namespace dirsentry_cli

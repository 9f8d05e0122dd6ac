// --gitignore: git's own ignore rules, from libgit2, for one watched FOLDER:
// the .gitignore files of its tree and, inside a repository, the files above
// it, .git/info/exclude and the user's core.excludesFile.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct git_repository;

namespace dirsentry_cli {

class GitIgnore {
 public:
  // For the FOLDER at `folder`: the repository that holds it, or one made in
  // memory over the folder when it is in none. Nothing, with `error` set,
  // when libgit2 cannot read it.
  static std::unique_ptr<GitIgnore> open(const std::string &folder, std::string &error);
  ~GitIgnore();
  GitIgnore(const GitIgnore &) = delete;
  GitIgnore &operator=(const GitIgnore &) = delete;

  // Whether git ignores `relative` (to the FOLDER; "" is the FOLDER itself),
  // or it is inside a .git folder. A rule for folders only applies to one
  // that still exists.
  bool ignored(std::string_view relative) const;

 private:
  GitIgnore(git_repository *repo, std::string prefix) : repo_(repo), prefix_(std::move(prefix)) {}

  git_repository *repo_;
  std::string prefix_;  // the FOLDER relative to the repository's work tree, "" or ending in "/"
};

}  // namespace dirsentry_cli

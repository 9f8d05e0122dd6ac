// --gitignore: git's own ignore rules, from libgit2, for one watched FOLDER:
// the .gitignore files of its tree and, inside a repository, the files above
// it and .git/info/exclude. The user's and the system's git configuration
// are not read (nor, so, core.excludesFile), so that the rules are the
// repository's whoever runs the watch and wherever HOME is.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct git_repository;

namespace dirsentry_cli {

struct GitCalls;

class GitIgnore {
 public:
  // For the FOLDER at `folder`: the repository that holds it, or one made in
  // memory over the folder when it is in none. Nothing, with `error` set,
  // when libgit2 cannot be loaded or cannot read it.
  static std::unique_ptr<GitIgnore> open(const std::string &folder, std::string &error);
  ~GitIgnore();
  GitIgnore(const GitIgnore &) = delete;
  GitIgnore &operator=(const GitIgnore &) = delete;

  // Whether git ignores `relative` (to the FOLDER; "" is the FOLDER itself),
  // or it is inside a .git folder. A rule for folders only applies to one
  // that still exists. When the rules cannot be read, true, and failure()
  // says why: a path is never told for want of its rules.
  bool ignored(std::string_view relative) const;

  // Why rules could not be read, once that has happened; empty before.
  const std::string &failure() const { return failure_; }

 private:
  GitIgnore(const GitCalls &git, git_repository *repo, std::string workdir, std::string prefix,
            std::string exclude)
      : git_(git),
        repo_(repo),
        workdir_(std::move(workdir)),
        prefix_(std::move(prefix)),
        exclude_(std::move(exclude)) {}

  const GitCalls &git_;
  git_repository *repo_;
  std::string workdir_;  // the work tree, ending in "/"
  std::string prefix_;   // the FOLDER relative to the repository's work tree, "" or ending in "/"
  std::string exclude_;  // the repository's info/exclude; "" outside a repository
  mutable std::string failure_;
};

}  // namespace dirsentry_cli

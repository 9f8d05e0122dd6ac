/*
 * Decides whether a path below a watched folder is ignored, using libgit2. GitIgnore::open finds
 * the repository whose work tree holds the folder, or makes a bare-bones one around the folder
 * when there is none. It records the folder's place in the work tree as a prefix, which ignored
 * puts before each relative path. Where rules cannot be read, open fails, while ignored answers
 * true and notes the reason in failure_.
 */
#include "git_ignore.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "failure.h"
#include "git_calls.h"

namespace dirsentry_cli {
namespace {

std::string last_git_error(const GitCalls &git) {
  const git_error *e = git.error_last();
  return e && e->message ? e->message : "unknown libgit2 error";
}

// The first .git at or above `folder` that this process cannot read: libgit2
// takes such a repository for no repository at all.
std::string unreadable_repository(std::string folder) {
  // Climbs from the folder to the root: "/a/b/.git", "/a/.git", "/.git". The first .git that
  // exists settles the answer, readable or not.
  for (;;) {
    std::string git = folder + (folder.back() == '/' ? "" : "/") + ".git";
    struct stat st;
    if (lstat(git.c_str(), &st) == 0)
      return access(git.c_str(), S_ISDIR(st.st_mode) ? R_OK | X_OK : R_OK) == 0 ? "" : git;
    size_t slash = folder.find_last_of('/');
    if (folder.size() <= 1 || slash == std::string::npos) return "";
    // Keeps the slash when the parent is the root, so the next turn tests "/.git" and then stops.
    folder.resize(slash == 0 ? 1 : slash);
  }
}

// Why a rules file that is there cannot be read, or "" when it can be or is
// not there: libgit2 passes over one it cannot read as if it were absent.
std::string unreadable_rules(const std::string &rules) {
  if (access(rules.c_str(), R_OK) == 0 || errno == ENOENT || errno == ENOTDIR) return "";
  return "cannot read " + quoted(rules) + ": " + std::strerror(errno);
}

// Matches whole names only: "a/.git/x" is a hit, ".gitignore" is not.
bool has_git_folder(std::string_view relative) {
  for (size_t start = 0;;) {
    size_t end = relative.find('/', start);
    if (relative.substr(start, end - start) == ".git") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace

std::unique_ptr<GitIgnore> GitIgnore::open(const std::string &folder, std::string &error) {
  const GitCalls *git = git_calls(error);
  if (!git) return nullptr;
  char resolved[PATH_MAX];
  if (!realpath(folder.c_str(), resolved)) {
    error = "cannot resolve the folder for its ignore rules";
    return nullptr;
  }
  // The final slash makes the prefix test below respect name boundaries. With the work tree
  // "/src/" and the folder "/src/app/", the prefix is "app/"; "/src2/" does not match.
  std::string real = std::string(resolved) + (resolved[1] != '\0' ? "/" : "");
  git_repository *repo = nullptr;
  const int found = git->repository_open_ext(&repo, resolved, 0, nullptr);
  if (found == 0) {
    const char *workdir = git->repository_workdir(repo);
    std::string top = workdir ? workdir : "";
    if (!top.empty() && real.compare(0, top.size(), top) == 0) {
      std::string exclude = git->repository_commondir(repo);
      exclude += (exclude.back() == '/' ? "" : "/") + std::string("info/exclude");
      if (std::string why = unreadable_rules(exclude); !why.empty()) {
        git->repository_free(repo);
        error = why;
        return nullptr;
      }
      // From here the object owns repo and its destructor frees it; the failing paths free it
      // themselves.
      return std::unique_ptr<GitIgnore>(
          new GitIgnore(*git, repo, top, real.substr(top.size()), std::move(exclude)));
    }
    git->repository_free(repo);  // bare, or the folder is not in its work tree
    repo = nullptr;
  } else if (found != GIT_ENOTFOUND) {
    // A repository is there and cannot be read: its rules are unknown.
    error = "cannot read the repository that holds it: " + last_git_error(*git);
    return nullptr;
  } else if (std::string unreadable = unreadable_repository(resolved); !unreadable.empty()) {
    error = "cannot read the repository at " + quoted(unreadable) + ": " + std::strerror(EACCES);
    return nullptr;
  }
  // With no repository on disk, an in-memory one gets the folder as its work tree, so paths need
  // no prefix.
  if (git->repository_new(&repo) != 0 || git->repository_set_workdir(repo, resolved, 0) != 0) {
    error = "cannot read its ignore rules: " + last_git_error(*git);
    if (repo) git->repository_free(repo);
    return nullptr;
  }
  return std::unique_ptr<GitIgnore>(new GitIgnore(*git, repo, real, "", ""));
}

GitIgnore::~GitIgnore() { git_.repository_free(repo_); }

bool GitIgnore::ignored(std::string_view relative) const {
  if (has_git_folder(relative)) return true;
  if (relative.empty()) return false;
  std::string path = prefix_;
  path.append(relative);
  int ignored = 0;
  if (git_.ignore_path_is_ignored(&ignored, repo_, path.c_str()) != 0) {
    if (failure_.empty())
      failure_ = "cannot read the ignore rules for " + quoted(path) + ": " + last_git_error(git_);
    return true;
  }
  if (ignored == 1) return true;
  // A "not ignored" answer counts only if no rules file was passed over as unreadable, so each one
  // that could apply is checked.
  std::vector<std::string> rules;
  if (!exclude_.empty()) rules.push_back(exclude_);
  // For "app/x/y.c" this adds the files in "app/x" and "app"; the top one follows after the loop.
  // Stopping at slash 0 keeps slash - 1 from wrapping round.
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
       slash = path.rfind('/', slash - 1))
    rules.push_back(workdir_ + path.substr(0, slash) + "/.gitignore");
  rules.push_back(workdir_ + ".gitignore");
  for (const std::string &file : rules) {
    if (std::string why = unreadable_rules(file); !why.empty()) {
      failure_ = why;
      return true;
    }
  }
  return false;
}

}  // namespace dirsentry_cli

#include "git_ignore.h"

#include <git2.h>
#include <git2/sys/repository.h>
#include <limits.h>
#include <stdlib.h>

namespace dirsentry_cli {
namespace {

std::string last_git_error() {
  const git_error *e = git_error_last();
  return e && e->message ? e->message : "unknown libgit2 error";
}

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
  git_libgit2_init();
  char resolved[PATH_MAX];
  if (!realpath(folder.c_str(), resolved)) {
    error = "cannot resolve the folder for its ignore rules";
    return nullptr;
  }
  std::string real = std::string(resolved) + (resolved[1] != '\0' ? "/" : "");
  git_repository *repo = nullptr;
  if (git_repository_open_ext(&repo, resolved, 0, nullptr) == 0) {
    const char *workdir = git_repository_workdir(repo);
    std::string top = workdir ? workdir : "";
    if (!top.empty() && real.compare(0, top.size(), top) == 0)
      return std::unique_ptr<GitIgnore>(new GitIgnore(repo, real.substr(top.size())));
    git_repository_free(repo);  // bare, or the folder is not in its work tree
    repo = nullptr;
  }
  if (git_repository_new(&repo) != 0 || git_repository_set_workdir(repo, resolved, 0) != 0) {
    error = "cannot read its ignore rules: " + last_git_error();
    if (repo) git_repository_free(repo);
    return nullptr;
  }
  return std::unique_ptr<GitIgnore>(new GitIgnore(repo, ""));
}

GitIgnore::~GitIgnore() { git_repository_free(repo_); }

bool GitIgnore::ignored(std::string_view relative) const {
  if (has_git_folder(relative)) return true;
  if (relative.empty()) return false;
  std::string path = prefix_;
  path.append(relative);
  int ignored = 0;
  return git_ignore_path_is_ignored(&ignored, repo_, path.c_str()) == 0 && ignored == 1;
}

}  // namespace dirsentry_cli

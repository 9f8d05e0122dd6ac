// The few libgit2 calls --gitignore needs, bound by name on first use: a
// watch without --gitignore never maps libgit2, nor the TLS, SSH, Kerberos
// and regular-expression libraries it brings in.
#pragma once

#include <git2.h>
#include <git2/sys/repository.h>

#include <string>

namespace dirsentry_cli {

// The prototypes come from libgit2's headers; nothing here links to it.
struct GitCalls {
  decltype(&git_libgit2_init) init;
  decltype(&git_libgit2_opts) opts;
  decltype(&git_error_last) error_last;
  decltype(&git_repository_open_ext) repository_open_ext;
  decltype(&git_repository_workdir) repository_workdir;
  decltype(&git_repository_commondir) repository_commondir;
  decltype(&git_repository_free) repository_free;
  decltype(&git_repository_new) repository_new;
  decltype(&git_repository_set_workdir) repository_set_workdir;
  decltype(&git_ignore_path_is_ignored) ignore_path_is_ignored;
};

// Loads libgit2 (the soname the program was built against) on the first
// call, once per process, and sets it to read a repository's ignore rules
// alone: no global or system configuration (so no HOME), and no check of
// who owns the repository, which guards running git commands, not reading
// ignore files. Null, with `error` set, when it cannot be loaded or set.
const GitCalls *git_calls(std::string &error);

}  // namespace dirsentry_cli

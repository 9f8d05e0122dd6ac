/*
 * Loads libgit2 at run time and hands out a table of its functions. The steps in load depend on
 * their order: the symbols are bound first, then the library is initialised, then its process-wide
 * options are set, before a caller can open a repository through the table. The outcome, table or
 * error text, is kept for later callers.
 */
#include "git_calls.h"

#include <dlfcn.h>

#include <initializer_list>
#include <optional>

namespace dirsentry_cli {
namespace {

constexpr char kLibrary[] = DIRSENTRY_LIBGIT2_SONAME;

// The target type comes from the table's field, so the cast follows the prototype in libgit2's
// headers.
template <typename Function>
bool bind(void *library, const char *symbol, Function &function) {
  function = reinterpret_cast<Function>(dlsym(library, symbol));
  return function != nullptr;
}

struct Loaded {
  std::optional<GitCalls> calls;
  std::string error;
};

std::string last_error(const GitCalls &calls) {
  const git_error *e = calls.error_last();
  return e && e->message ? e->message : "unknown libgit2 error";
}

Loaded load() {
  void *library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) return {std::nullopt, std::string("cannot load ") + kLibrary + ": " + dlerror()};
  GitCalls calls{};
  // The chain stops at the first symbol not found, and the table is then discarded whole.
  const bool bound = bind(library, "git_libgit2_init", calls.init) &&
                     bind(library, "git_libgit2_opts", calls.opts) &&
                     bind(library, "git_error_last", calls.error_last) &&
                     bind(library, "git_repository_open_ext", calls.repository_open_ext) &&
                     bind(library, "git_repository_workdir", calls.repository_workdir) &&
                     bind(library, "git_repository_commondir", calls.repository_commondir) &&
                     bind(library, "git_repository_free", calls.repository_free) &&
                     bind(library, "git_repository_new", calls.repository_new) &&
                     bind(library, "git_repository_set_workdir", calls.repository_set_workdir) &&
                     bind(library, "git_ignore_path_is_ignored", calls.ignore_path_is_ignored);
  if (!bound) {
    dlclose(library);
    return {std::nullopt, std::string(kLibrary) + " lacks a call it should export"};
  }
  if (calls.init() < 0) return {std::nullopt, "libgit2 cannot start: " + last_error(calls)};
  for (int level : {GIT_CONFIG_LEVEL_PROGRAMDATA, GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG,
                    GIT_CONFIG_LEVEL_GLOBAL}) {
    // Set for each level in turn, as libgit2 keeps a separate search path for each one.
    if (calls.opts(GIT_OPT_SET_SEARCH_PATH, level, "") < 0)
      return {std::nullopt,
              "cannot keep libgit2 from the user's configuration: " + last_error(calls)};
  }
  if (calls.opts(GIT_OPT_SET_OWNER_VALIDATION, 0) < 0)
    return {std::nullopt, "cannot turn off libgit2's owner check: " + last_error(calls)};
  return {calls, {}};  // the library stays loaded for the life of the process
}

}  // namespace

const GitCalls *git_calls(std::string &error) {
  // The static is initialised once, even with several threads calling. A failure is remembered
  // too: later calls get the same error and no new attempt.
  static const Loaded loaded = load();
  error = loaded.error;
  return loaded.calls ? &*loaded.calls : nullptr;
}

}  // namespace dirsentry_cli

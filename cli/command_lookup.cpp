/*
 * Turns a command name into a path that can be run, or into a message saying why not. A name with
 * a slash gets one check; any other is tried in each search folder in turn until a candidate
 * passes the same check, whose errno value picks the message.
 */
#include "command_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "failure.h"

namespace dirsentry_cli {
namespace {

// 0 when `path` can be run, else why not.
int check_runnable(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EACCES;
  return access(path.c_str(), X_OK) == 0 ? 0 : errno;
}

// The first confstr call only measures; its size counts the closing NUL, which the resize drops.
std::string default_path() {
  size_t size = confstr(_CS_PATH, nullptr, 0);
  std::string path(size, '\0');
  if (size > 0) confstr(_CS_PATH, path.data(), size);
  path.resize(size > 0 ? size - 1 : 0);
  return path;
}

}  // namespace

std::optional<std::string> find_program(const std::string &name, std::string &error) {
  if (name.empty()) {
    error = "--exec was given an empty command name";
    return std::nullopt;
  }
  if (name.find('/') != std::string::npos) {
    if (int why = check_runnable(name); why != 0) {
      error = "--exec cannot run " + quoted(name) + ": " + std::strerror(why);
      return std::nullopt;
    }
    return name;
  }
  const char *env = std::getenv("PATH");
  std::string search = env ? env : default_path();
  int last_why = ENOENT;
  for (size_t start = 0;;) {
    // Empty entries survive the split: "/bin:" gives "/bin", then "" at start 5, which equals the
    // length and is still valid for substr.
    size_t end = search.find(':', start);
    std::string folder = search.substr(start, end == std::string::npos ? end : end - start);
    std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    int why = check_runnable(candidate);
    if (why == 0) return candidate;
    // As execvp: a file found but not runnable is the error to tell, unless
    // a later folder has one that runs.
    if (why != ENOENT && why != ENOTDIR) last_why = why;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Still ENOENT means no folder held a candidate that exists but fails the check.
  if (last_why == ENOENT)
    error = "--exec cannot find " + quoted(name) + " in PATH";
  else
    error = "--exec cannot run " + quoted(name) + " found in PATH: " + std::strerror(last_why);
  return std::nullopt;
}

}  // namespace dirsentry_cli

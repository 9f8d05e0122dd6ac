#include "operand_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dirsentry_cli {

std::optional<Failure> check_operand(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return Failure{kExitNoSuchFolder, "cannot watch " + quoted(path) + ": no such folder"};
    if (errno == ENOTDIR)
      return Failure{kExitNotAFolder,
                     "cannot watch " + quoted(path) + ": a part of the path is not a folder"};
    return Failure{kExitUnreadable,
                   "cannot watch " + quoted(path) + ": cannot reach it: " + std::strerror(errno)};
  }
  if (!S_ISDIR(st.st_mode))
    return Failure{kExitNotAFolder, "cannot watch " + quoted(path) + ": not a folder"};
  if (access(path.c_str(), R_OK | X_OK) != 0)
    return Failure{kExitUnreadable,
                   "cannot watch " + quoted(path) + ": cannot read it: " + std::strerror(errno)};
  return std::nullopt;
}

}  // namespace dirsentry_cli

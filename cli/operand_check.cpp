/*
 * Sorts an operand into usable or one of several failures, each with its own exit status and
 * message. The order runs from reaching the path, to its type, to the right to read it, and `out`
 * is filled only when all three pass.
 */
#include "operand_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "host_folder.h"

namespace dirsentry_cli {
namespace {

// Tells the two causes of ENAMETOOLONG apart: one name above NAME_MAX, or a path too long as a
// whole. A name of exactly NAME_MAX bytes passes, and the empty names in "a//b" count as zero.
bool has_overlong_name(const std::string &path) {
  for (std::size_t at = 0; at < path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash - at > NAME_MAX) return true;
    at = slash + 1;
  }
  return false;
}

}  // namespace

std::optional<Failure> check_operand(const std::string &path, CheckedOperand &out) {
  struct stat st {};
  // stat() follows symbolic links, so a link whose target is gone is reported as no such folder.
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return Failure{kExitNoSuchFolder, "cannot watch " + quoted(path) + ": no such folder"};
    if (errno == ENOTDIR)
      return Failure{kExitNotAFolder,
                     "cannot watch " + quoted(path) + ": a part of the path is not a folder"};
    if (errno == ENAMETOOLONG) {
      if (has_overlong_name(path))
        return Failure{kExitNoSuchFolder, "cannot watch " + quoted(path) +
                                              ": no such folder (a name in it is longer than " +
                                              std::to_string(NAME_MAX) + " bytes)"};
      // Past the system's limit is past the host's too, given relative or absolute.
      return Failure{kExitCannotWatch,
                     "cannot watch " + quoted(path) + ": " + host_error_text(HOST_ERR_TOO_LONG)};
    }
    return Failure{kExitUnreadable,
                   "cannot watch " + quoted(path) + ": cannot reach it: " + std::strerror(errno)};
  }
  // A file (or a link to one) is watched as that file.
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
    return Failure{kExitNotAFolder, "cannot watch " + quoted(path) +
                                        ": neither a folder nor a file (a socket, a FIFO or "
                                        "a device)"};
  // A folder needs search permission as well as read: reading lists its names, searching reaches
  // what is in it. A file needs read alone.
  if (access(path.c_str(), S_ISDIR(st.st_mode) ? R_OK | X_OK : R_OK) != 0)
    return Failure{kExitUnreadable,
                   "cannot watch " + quoted(path) + ": cannot read it: " + std::strerror(errno)};
  // Device and inode are those of a link's target, as stat() gave them.
  out = {path, st.st_dev, st.st_ino, S_ISREG(st.st_mode)};
  return std::nullopt;
}

}  // namespace dirsentry_cli

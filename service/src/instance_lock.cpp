/*
 * Lets one process at a time keep a journal folder, by an exclusive lock on a file inside it.
 */
#include "instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "journal_schema.h"

namespace service {

bool lock_journal_folder(const std::string &dir, std::string &error) {
  if (!check_journal_folder(dir, error)) return false;
  const std::string path = dir + "/lock";
  // Kept open, never closed: the lock lasts as long as the process.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // With LOCK_NB a second instance fails at once with EWOULDBLOCK instead of waiting for the first
  // to end.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  error = errno == EWOULDBLOCK ? dir + ": another dirsentryd keeps this journal"
                               : path + ": " + std::strerror(errno);
  close(fd);
  return false;
}

}  // namespace service

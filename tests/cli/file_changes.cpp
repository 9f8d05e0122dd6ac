/*
 * Makes folders and files for the tests, throwing if one cannot be created or opened. Each
 * write_file() appends a byte, so repeated calls change the file again.
 */
#include "file_changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

void make_folder(const std::string &path) {
  if (mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("mkdir failed: " + path);
}

void write_file(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  (void)!write(fd, "x", 1);
  close(fd);
}

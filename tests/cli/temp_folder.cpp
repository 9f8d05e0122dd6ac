/*
 * Gives a test its own directory under /tmp, named by mkdtemp and cleared by the destructor, and
 * helpers to fill it that throw when a folder or file cannot be made.
 */
#include "temp_folder.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

TempFolder::TempFolder() {
  char name[] = "/tmp/dirsentry-cli-XXXXXX";
  if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

TempFolder::~TempFolder() {
  // FTW_DEPTH visits contents before their folder, because remove() refuses a folder that is not
  // empty; FTW_PHYS keeps the walk from following links out of the tree.
  nftw(
      path_.c_str(),
      [](const char *path, const struct stat *, int, FTW *) {
        chmod(path, 0700);  // a test may have locked a folder
        remove(path);
        return 0;
      },
      64, FTW_DEPTH | FTW_PHYS);
}

void make_folder(const std::string &path) {
  if (mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("mkdir failed: " + path);
}

void write_file(const std::string &path) {
  // Appending lets a repeated call on one path grow the file by a byte each time.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  (void)!write(fd, "x", 1);
  close(fd);
}

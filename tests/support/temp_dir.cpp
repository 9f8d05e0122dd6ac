/*
 * Creates a uniquely named folder, keeps its resolved path and removes the tree on destruction.
 * The make functions join their argument to that path. A failure in the constructor throws, while
 * a later one is recorded as a test failure and the path is still returned.
 */
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "file_steps.h"

TempDir::TempDir() {
  char pattern[] = "/tmp/dirsentry-test-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  // Paths are compared with what the host and the kernel report, which
  // resolve links.
  char real[PATH_MAX];
  if (!realpath(pattern, real)) {
    remove_all(pattern);
    throw std::runtime_error(std::string("realpath: ") + std::strerror(errno));
  }
  path_ = real;
}

TempDir::~TempDir() { remove_all(path_); }

std::string TempDir::make_folder(const std::string &relative) const {
  std::string full = path_;
  std::size_t at = 0;
  while (at < relative.size()) {
    // Without a further slash, npos is capped at the size, which ends the loop: "a/b" cuts at 1,
    // then at 3, making a and then a/b.
    const std::size_t slash = std::min(relative.find('/', at), relative.size());
    full += "/" + relative.substr(at, slash - at);
    // An existing folder is accepted, so calls may share parents.
    if (mkdir(full.c_str(), 0755) != 0 && errno != EEXIST)
      ADD_FAILURE() << full << ": " << std::strerror(errno);
    at = slash + 1;
  }
  return full;
}

std::string TempDir::make_file(const std::string &relative, const std::string &text) const {
  const std::size_t slash = relative.rfind('/');
  if (slash != std::string::npos) make_folder(relative.substr(0, slash));
  const std::string full = path_ + "/" + relative;
  write_file(full, text);
  return full;
}

std::string TempDir::make_symlink(const std::string &relative, const std::string &target) const {
  const std::string full = path_ + "/" + relative;
  EXPECT_EQ(symlink(target.c_str(), full.c_str()), 0) << full << ": " << std::strerror(errno);
  return full;
}

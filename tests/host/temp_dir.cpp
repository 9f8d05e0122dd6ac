/*
 * Gives a test a fresh folder under /tmp, fills it with folders, files and symlinks named relative
 * to it, and removes the whole tree on destruction. The helpers return full paths.
 */
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = "/tmp/dshost-test-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` then holds the real name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string TempDir::make_folder(const std::string &relative) const {
  const std::string full = path_ + "/" + relative;
  fs::create_directories(full);
  return full;
}

std::string TempDir::make_file(const std::string &relative) const {
  const std::string full = path_ + "/" + relative;
  fs::create_directories(fs::path(full).parent_path());
  // The temporary stream closes at the end of the statement, so the content is written before the
  // path is returned.
  std::ofstream(full) << "content";
  return full;
}

std::string TempDir::make_symlink(const std::string &relative, const std::string &target) const {
  const std::string full = path_ + "/" + relative;
  // The target is stored as given and need not exist, but the link's own parent folder must.
  fs::create_symlink(target, full);
  return full;
}

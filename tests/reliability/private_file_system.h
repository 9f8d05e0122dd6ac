// A small tmpfs mounted on an existing folder while the object lives, so
// that a whole-file-system mark on it sees only the test's own traffic.
// Unmounted (lazily, so a descriptor still open cannot keep it) when it goes.
#pragma once

#include <string>

class PrivateFileSystem {
 public:
  explicit PrivateFileSystem(std::string folder);
  ~PrivateFileSystem();
  PrivateFileSystem(const PrivateFileSystem &) = delete;
  PrivateFileSystem &operator=(const PrivateFileSystem &) = delete;

  // False, with the reason in error(), when the mount was refused.
  bool mounted() const { return mounted_; }
  const std::string &error() const { return error_; }

 private:
  std::string folder_;
  std::string error_;
  bool mounted_ = false;
};

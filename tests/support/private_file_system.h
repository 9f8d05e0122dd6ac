// A small tmpfs mounted on an existing folder while the object lives, so
// that a whole-file-system mark on it sees only the test's own traffic.
// Unmounted (lazily, so a descriptor still open cannot keep it) when it goes.
// Header-only: the platform layer's tests use it too.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

class PrivateFileSystem {
 public:
  explicit PrivateFileSystem(std::string folder) : folder_(std::move(folder)) {
    mounted_ = mount("dstests", folder_.c_str(), "tmpfs", 0, "size=64m,mode=0755") == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~PrivateFileSystem() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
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

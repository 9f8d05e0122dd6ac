/*
 * Mounts the tmpfs on construction, keeping the system's error text if that fails, and detaches
 * only what it mounted itself.
 */
#include "private_file_system.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

PrivateFileSystem::PrivateFileSystem(std::string folder) : folder_(std::move(folder)) {
  mounted_ = mount("dsoracle", folder_.c_str(), "tmpfs", 0, "size=64m,mode=0755") == 0;
  if (!mounted_) error_ = std::strerror(errno);
}

PrivateFileSystem::~PrivateFileSystem() {
  if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
}

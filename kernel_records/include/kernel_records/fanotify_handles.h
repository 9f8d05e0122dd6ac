// Directory handles as fanotify reports them: the key of an open folder, and
// from a reported handle back to the folder's path.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace platform::fsevents {

// The key fanotify gives the folder open as `fd` (file system id, then its
// handle), or "" when the file system has no handles.
std::string folder_handle_key(int fd);

// The file system id part of a key.
std::string_view key_fsid(std::string_view key);

enum class Resolved {
  path,     // `path` is where the folder is now
  gone,     // the handle names a folder that no longer exists
  unknown,  // it cannot be told (no permission, no descriptor left)
};

// Where the folder with `handle` (a file_handle's bytes, as in a record) on
// the file system of `mount_fd` is now: its absolute path, or, when that is
// too long to read back, its path below the folder (root_dev, root_ino) with
// `below_root` set, found by walking up its parents.
Resolved resolve_handle(int mount_fd, std::string_view handle, dev_t root_dev, ino_t root_ino,
                        std::string &path, bool &below_root);

}  // namespace platform::fsevents

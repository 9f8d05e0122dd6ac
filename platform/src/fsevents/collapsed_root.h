// What a stream's pending set says of one root once it has collapsed at its
// cap: everything there must be looked at again.
#pragma once

#include <string>

#include "change_set.h"

namespace platform::fsevents {

// The must-scan event for the root with `event_path` ("/a/b/"), its id still
// to be given: named as a folder, or, while the root is a file (or a link to
// one), by the file's path with no folder's slash, and at file level typed as
// the file, with its inode.
ChangeEvent collapsed_root(const std::string &event_path, bool file_level);

}  // namespace platform::fsevents

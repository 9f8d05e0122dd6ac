// The events asked of the kernel for each kind of watch.
#pragma once

#include <sys/inotify.h>

#include <cstdint>

namespace platform::fsevents {

// A folder of the tree: changes of its entries, and its own end.
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                      IN_ONLYDIR | IN_EXCL_UNLINK;
// A folder above the root, for the entry that leads down to it.
constexpr std::uint32_t kAncestorMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

}  // namespace platform::fsevents

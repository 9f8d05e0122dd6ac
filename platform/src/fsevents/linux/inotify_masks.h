// The events asked of the kernel for each kind of watch.
#pragma once

#include <sys/inotify.h>

#include <cstdint>

namespace platform::fsevents {

// A folder of the tree: changes of its entries, and its own end.
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                      IN_ONLYDIR | IN_EXCL_UNLINK;
// A folder above the root, for its own move or removal.
constexpr std::uint32_t kAncestorMask = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
// The root's folder, while the root is watched and empty (only an empty
// folder can go that way): also for the root's entry removed, or renamed
// over, while another program holds the root open (its own watch then hears
// of its end only when that program lets go).
constexpr std::uint32_t kRootParentMask = kAncestorMask | IN_DELETE | IN_MOVED_TO;
// The same, and its entries: for the one leading down to the root to appear.
constexpr std::uint32_t kAncestorEntriesMask =
    kAncestorMask | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

}  // namespace platform::fsevents

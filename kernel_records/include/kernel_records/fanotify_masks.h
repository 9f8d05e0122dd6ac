// The changes asked of fanotify, and what an event's mask says happened to
// its item.
#pragma once

#include <sys/fanotify.h>

#include <cstdint>

namespace platform::fsevents {

// Every mark asks for these, on files and folders alike.
constexpr std::uint64_t kFanotifyEvents =
    FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_ATTRIB | FAN_ONDIR;

// The event streams' item flags for what happened, by their values: the
// header that names them belongs to the layer above this floor, and the
// callers, which see both, check that the values agree.
enum FanotifyItemChange : std::uint32_t {
  kFanotifyItemCreated = 0x00000100,
  kFanotifyItemRemoved = 0x00000200,
  kFanotifyItemInodeMetaMod = 0x00000400,
  kFanotifyItemRenamed = 0x00000800,
  kFanotifyItemModified = 0x00001000,
};

// Several at once, as the kernel merges the events on one entry that are
// still queued.
constexpr std::uint32_t fanotify_item_changes(std::uint64_t mask) {
  std::uint32_t changes = 0;
  if (mask & FAN_CREATE) changes |= kFanotifyItemCreated;
  if (mask & FAN_DELETE) changes |= kFanotifyItemRemoved;
  if (mask & FAN_ATTRIB) changes |= kFanotifyItemInodeMetaMod;
  if (mask & FAN_RENAME) changes |= kFanotifyItemRenamed;
  if (mask & FAN_MODIFY) changes |= kFanotifyItemModified;
  return changes;
}

}  // namespace platform::fsevents

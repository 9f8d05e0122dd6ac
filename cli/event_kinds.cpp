/*
 * Turns an event's flag word into text: kind_names walks a fixed table of bits, while item_type
 * tests three bits that the table leaves out.
 */
#include "event_kinds.h"

#include <platform/FSEvents.h>
#include <platform/control.h>

namespace dirsentry_cli {
namespace {

struct KindName {
  uint32_t flag;
  const char *name;
};

// The order here is the order of the names in the output, whatever separator the caller uses.
constexpr KindName kKinds[] = {
    {kFSEventStreamEventFlagMustScanSubDirs, "rescan"},
    {kFSEventStreamEventFlagUserDropped, "user_dropped"},
    {kFSEventStreamEventFlagKernelDropped, "kernel_dropped"},
    {kFSEventStreamEventFlagRootChanged, "root_changed"},
    {kFSEventStreamEventFlagMount, "mount"},
    {kFSEventStreamEventFlagUnmount, "unmount"},
    {kFSEventStreamEventFlagItemCreated, "created"},
    {kFSEventStreamEventFlagItemRemoved, "removed"},
    {kFSEventStreamEventFlagItemInodeMetaMod, "metadata"},
    {kFSEventStreamEventFlagItemRenamed, "renamed"},
    {kFSEventStreamEventFlagItemModified, "modified"},
    {kFSEventStreamEventFlagItemChangeOwner, "owner"},
    {kFSEventStreamEventFlagItemXattrMod, "xattr"},
    {kFSEventStreamEventFlagItemIsHardlink, "hardlink"},
    {kFSEventStreamEventFlagItemIsLastHardlink, "last_hardlink"},
    {kPlatformEventFlagReconstructed, "reconstructed"},
};

}  // namespace

std::string kind_names(uint32_t flags, const char *separator) {
  std::string names;
  for (const KindName &kind : kKinds) {
    if ((flags & kind.flag) == 0) continue;
    // Nothing goes before the first name found: removed and renamed with "|" give
    // "removed|renamed".
    if (!names.empty()) names += separator;
    names += kind.name;
  }
  return names;
}

// The symlink bit is tested first, so it wins if several type bits are set. The result is a
// literal, never null, and needs no freeing.
const char *item_type(uint32_t flags) {
  if (flags & kFSEventStreamEventFlagItemIsSymlink) return "symlink";
  if (flags & kFSEventStreamEventFlagItemIsDir) return "dir";
  if (flags & kFSEventStreamEventFlagItemIsFile) return "file";
  return "";
}

}  // namespace dirsentry_cli

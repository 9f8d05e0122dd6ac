#include "rescan_notices.h"

#include <platform/FSEvents.h>

#include <cstdio>

#include "failure.h"
#include "monotonic_clock.h"

namespace dirsentry_cli {
namespace {

constexpr double kWindow = 1.0;
constexpr std::size_t kMostPerWindow = 5;

}  // namespace

std::string rescan_notice(std::string_view path, uint32_t flags) {
  if (flags & kFSEventStreamEventFlagRootChanged)
    return "the watched folder " + quoted(path) +
           " was moved, removed or made again: watching goes on at that path";
  if (!(flags & kFSEventStreamEventFlagMustScanSubDirs)) return {};
  std::string why;
  if (flags & kFSEventStreamEventFlagKernelDropped)
    why = "the kernel's event queue overflowed";
  else if (flags & kFSEventStreamEventFlagUserDropped)
    why = "events were dropped or a folder could not be watched";
  else
    why = "changes may have been coalesced";
  return "rescan " + quoted(path) + ": " + why + ", so changes in it and below may be missing";
}

void RescanNotices::tell(std::string_view path, uint32_t flags) {
  std::string line = rescan_notice(path, flags);
  if (line.empty()) return;
  flush();
  if (window_start_ < 0) window_start_ = monotonic_seconds();
  if (told_in_window_ == kMostPerWindow) {
    ++untold_;
    return;
  }
  ++told_in_window_;
  std::fprintf(stderr, "dirsentry: %s\n", line.c_str());
}

void RescanNotices::flush() {
  if (window_start_ < 0 || monotonic_seconds() - window_start_ < kWindow) return;
  if (untold_ > 0)
    std::fprintf(stderr, "dirsentry: %zu more %s not shown\n", untold_,
                 untold_ == 1 ? "rescan" : "rescans");
  window_start_ = -1.0;
  told_in_window_ = 0;
  untold_ = 0;
}

}  // namespace dirsentry_cli

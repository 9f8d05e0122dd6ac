/*
 * Words the warnings about changes that may have been missed and limits how many are written.
 * tell() ignores events that need no notice, lets flush() close an expired window, then writes the
 * line or counts it. The window's start, negative while none is open, and its two counters are the
 * state the methods share.
 */
#include "rescan_notices.h"

#include <platform/FSEvents.h>

#include <algorithm>
#include <limits>

#include "failure.h"
#include "monotonic_clock.h"

namespace dirsentry_cli {
namespace {

constexpr double kWindow = 1.0;
constexpr std::size_t kMostPerWindow = 5;

}  // namespace

std::string rescan_notice(std::string_view path, uint32_t flags) {
  // Tested first, so a changed root is what gets told even when a rescan flag is set too.
  if (flags & kFSEventStreamEventFlagRootChanged)
    return "the watched folder " + quoted(path) +
           " was moved, removed or made again: watching goes on at that path";
  if (!(flags & kFSEventStreamEventFlagMustScanSubDirs)) return {};
  std::string why;
  if (flags & kFSEventStreamEventFlagKernelDropped)
    why = "the kernel's event queue overflowed";
  else if (flags & kFSEventStreamEventFlagUserDropped)
    why = "its watch failed or its events were dropped";
  else
    // The plug-in's word for a change whose path the platform could not give.
    why = "a change below it came without its path (a name that is not UTF-8)";
  // A folder's path ends with a slash; a watched file's is its own.
  const bool folder = !path.empty() && path.back() == '/';
  return "rescan " + quoted(path) + ": " + why +
         (folder ? ", so changes in it and below may be missing"
                 : ", so changes to it may be missing");
}

void RescanNotices::tell(std::string_view path, uint32_t flags) {
  std::string line = rescan_notice(path, flags);
  if (line.empty()) return;
  // Has to run before the limit is tested: it closes an expired window, so this notice starts a
  // new one.
  flush();
  if (window_start_ < 0) window_start_ = monotonic_seconds();
  // Seven notices in one window write five lines and leave untold_ at 2, which flush() reports as
  // "2 more rescans not shown".
  if (told_in_window_ == kMostPerWindow) {
    ++untold_;
    return;
  }
  ++told_in_window_;
  write_message(line);
}

void RescanNotices::flush() {
  if (window_start_ < 0 || monotonic_seconds() - window_start_ < kWindow) return;
  if (untold_ > 0)
    write_message(std::to_string(untold_) + (untold_ == 1 ? " more rescan" : " more rescans") +
                  " not shown");
  window_start_ = -1.0;
  told_in_window_ = 0;
  untold_ = 0;
}

double RescanNotices::seconds_to_flush() const {
  // With nothing held back there is no reason to wake up, even while a window is open.
  if (untold_ == 0) return std::numeric_limits<double>::infinity();
  return std::max(0.0, window_start_ + kWindow - monotonic_seconds());
}

}  // namespace dirsentry_cli

// The catch-up scan: what changed in a tree while the service was not
// recording, found from the file system itself once it records again. Every
// item is looked at once (statx, relative to its folder, never through a
// symlink, never into another file system); its change time, which no
// unprivileged program can set back, or its birth time in the gap makes it
// a change of the gap: created when born in it, else modified (or its
// metadata). A folder that was there before and whose change time falls in
// the gap may have lost entries no one can name now: it gets a rescan of
// its own. Runs on a few threads at the lowest CPU and I/O priority.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "journal_records.h"

namespace service {

struct CatchUpWindow {
  std::int64_t from_ns = 0;  // the last moment recorded, less the times' granularity
  std::int64_t to_ns = 0;    // when live recording began, plus the granularity
};

struct ItemIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

struct CatchUpCount {
  std::uint64_t items = 0, changes = 0, rescans = 0;
};

// Takes a batch of the gap's changes; false stops the scan (it failed).
using CatchUpSink = std::function<bool(std::vector<Change> &&)>;

// Scans `tree` (absolute, links resolved) for the changes of `window`,
// leaving out `excluded` items (the service's own files) and what lies below
// them; false, with `error` set, when the tree could not be scanned whole
// (or `stop` was set).
bool catch_up_scan(const std::string &tree, const CatchUpWindow &window,
                   const std::vector<ItemIdentity> &excluded, const CatchUpSink &sink,
                   const std::atomic<bool> &stop, CatchUpCount &count, std::string &error);

}  // namespace service

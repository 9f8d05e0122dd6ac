// What a stream made with a since-id in the past replays: the journal
// service's history of its folders since then, or word that it has none
// that reaches back so far.
#pragma once

#include <platform/FSEvents.h>

#include <string>
#include <vector>

namespace platform::fsevents {

// A stream's root: as the client spelled it, and through its links.
struct ReplayRoot {
  std::string path;
  std::string resolved;
};

struct ReplayedChange {
  std::string folder;  // absolute, as the journal names it (links resolved)
  std::string name;
  FSEventStreamEventFlags flags;
  FSEventStreamEventId id;
};

struct ReplayedHistory {
  // Every change since the since-id is here: the service answered, and its
  // history reaches back that far.
  bool whole = false;
  std::vector<ReplayedChange> changes;
  FSEventStreamEventId last_id = 0;  // the last id the history covers
};

// Asks the service at $DIRSENTRY_SOCKET (or its default socket) for the
// changes after `since` at or below `folders` (absolute, links resolved).
// Blocks until it answers; never throws.
ReplayedHistory fetch_history(FSEventStreamEventId since, const std::vector<std::string> &folders);

// Whether a since-id asks for history: an id before now.
bool asks_for_history(FSEventStreamEventId since);

}  // namespace platform::fsevents

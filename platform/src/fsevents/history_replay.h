// What a stream made with a since-id in the past replays: the journal
// service's history of its folders since then, or word that it has none
// that reaches back so far.
#pragma once

#include <platform/FSEvents.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "change_set.h"
#include "item_set.h"

namespace platform::fsevents {

// A stream's root: as the client spelled it, and through its links.
struct ReplayRoot {
  std::string path;
  std::string resolved;
};

// The replay, coalesced as the stream coalesces (folders, or items for a
// file-level stream) while it arrives, ready to go before live changes.
struct ReplayedHistory {
  ReplayedHistory(const std::vector<std::string> &event_roots, std::size_t cap, bool file_level)
      : folders(event_roots, cap) {
    if (file_level) items.emplace(event_roots, cap);
  }
  ChangeSet folders;
  std::optional<ItemSet> items;
};

struct HistoryEnd {
  // Every change since the since-id was told: the service answered, and
  // its history reaches back that far.
  bool whole = false;
  FSEventStreamEventId last_id = 0;  // the last id the history covers
};

using ChangeFn = std::function<void(std::string_view folder, std::string_view name,
                                    FSEventStreamEventFlags flags, FSEventStreamEventId id)>;
// How many changes there are at most, told before the first.
using SizeFn = std::function<void(std::uint64_t count)>;

// Ends the fetches under way from another thread, at once: their
// connections are shut down, which their waits see. A fetch that would
// begin after it does not.
class FetchStop {
 public:
  void stop();
  // A fetch's connection, for stop(); false, taking nothing, once stopped.
  bool attach(int fd);
  void detach(int fd);

 private:
  std::mutex mutex_;
  std::vector<int> fds_;
  bool stopped_ = false;
};

// Asks the service at $DIRSENTRY_SOCKET (or its default socket) for the
// changes after `since` at or below `folders` (absolute, links resolved),
// each told to `change` as it arrives. Blocks until the service answers or
// `stop` is stopped; never throws. Not whole when it did not answer to the end.
HistoryEnd fetch_history(FSEventStreamEventId since, const std::vector<std::string> &folders,
                         const SizeFn &size, const ChangeFn &change, FetchStop &stop);

// Whether a since-id asks for history: an id before now.
bool asks_for_history(FSEventStreamEventId since);

}  // namespace platform::fsevents

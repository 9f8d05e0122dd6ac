// A stream's replay of the journal's history. The live watch is in place
// before the history is asked for, and the service records everything the
// kernel reported before it answers, so a change is in the history, or seen
// live, or both; both coalesce into one event for its folder, placed in the
// history, so nothing is missed or told twice at the seam.
#include <platform/control.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "event_id.h"
#include "stream.h"

using namespace platform::fsevents;

struct fs_event_stream::ReplayLink {
  explicit ReplayLink(fs_event_stream *to) : stream(to) {}
  std::mutex mutex;         // held while a history is handed over
  fs_event_stream *stream;  // null once the stream is going
  FetchStop fetches;        // stopped then too: no fetch outlives the stream for long
};

namespace {

std::string event_path(const std::string &root) { return root.size() > 1 ? root + "/" : root; }

// `folder` below `real_root` spelled from `root`, as an event path; false
// when it is not below it.
bool event_path_of(const std::string &root, const std::string &real_root, std::string_view folder,
                   std::string &path) {
  std::string_view rest;
  if (real_root == "/") {
    rest = std::string_view(folder).substr(1);
  } else if (folder.starts_with(real_root) &&
             (folder.size() == real_root.size() || folder[real_root.size()] == '/')) {
    rest = std::string_view(folder).substr(std::min(folder.size(), real_root.size() + 1));
  } else {
    return false;
  }
  // Built in place: this runs once per replayed change.
  path.assign(root);
  if (root.size() > 1) path += '/';
  if (!rest.empty()) {
    path += rest;
    path += '/';
  }
  return true;
}

// A recorded change of `name` in the folder whose event path is `folder`:
// folder-level streams tell the folder, with the change's own id;
// file-level ones the item, with its flags as recorded (its ids are given
// on delivery, as for every item).
void add_replayed(ReplayedHistory &replay, std::string &folder, std::string_view name,
                  FSEventStreamEventFlags flags, FSEventStreamEventId id) {
  if (!replay.items) {
    replay.folders.add(
        folder, flags & (kFSEventStreamEventFlagMustScanSubDirs | kPlatformEventFlagReconstructed),
        id);
    return;
  }
  if (name.empty()) {
    // The folder itself (a rescan the service asked for).
    if (folder.size() > 1) folder.pop_back();
  } else {
    folder.append(name);
  }
  replay.items->add(folder, flags, 0);
}

// The replay's own events: a rescan, the history-done.
void add_marker(ReplayedHistory &replay, const std::string &path, FSEventStreamEventFlags flags,
                FSEventStreamEventId id) {
  if (replay.items)
    replay.items->add(path, flags, 0);
  else
    replay.folders.add(path, flags, id);
}

}  // namespace

void fs_event_stream::begin_replay(std::uint64_t round, std::vector<ReplayRoot> roots) {
  const FSEventStreamEventId since = since_;
  const bool file_level = flags_ & kFSEventStreamCreateFlagFileEvents;
  const auto cap = static_cast<std::size_t>(pending_cap().load());
  std::vector<std::string> folders, event_roots;
  for (const ReplayRoot &root : roots) {
    folders.push_back(root.resolved);
    event_roots.push_back(event_path(root.path));
  }
  // Built on the fetching thread as the history arrives; with no history
  // (or no thread to fetch it), a rescan of every root instead: never a
  // replay that is silently short.
  auto build = [=](FetchStop *fetch) {
    ReplayedHistory replay(event_roots, cap, file_level);
    std::string path;
    HistoryEnd end;
    if (fetch)
      end = fetch_history(
          since, folders,
          [&](std::uint64_t count) {
            // Room ahead, as far as the stream would hold.
            if (replay.items) replay.items->reserve(std::min<std::uint64_t>(count, cap));
          },
          [&](std::string_view folder, std::string_view name, FSEventStreamEventFlags flags,
              FSEventStreamEventId id) {
            for (const ReplayRoot &root : roots) {
              if (!event_path_of(root.path, root.resolved, folder, path)) continue;
              add_replayed(replay, path, name, flags, id);
              return;
            }
          },
          *fetch);
    if (!end.whole) {
      replay = ReplayedHistory(event_roots, cap, file_level);
      for (const std::string &root : event_roots)
        add_marker(replay, root, kFSEventStreamEventFlagMustScanSubDirs, next_event_id());
    }
    add_marker(replay, event_roots.front(), kFSEventStreamEventFlagHistoryDone,
               end.last_id ? end.last_id : current_event_id());
    return replay;
  };
  if (!replay_link_) replay_link_ = std::make_shared<ReplayLink>(this);
  try {
    // The fetch may outlive the stream for as long as its release takes to
    // stop it: what it fetched then goes nowhere.
    std::thread([link = replay_link_, round, build] {
      ReplayedHistory history = build(&link->fetches);
      std::lock_guard lock(link->mutex);
      if (link->stream) link->stream->history_arrived(round, std::move(history));
    }).detach();
  } catch (const std::system_error &) {
    history_arrived(round, build(nullptr));
  }
}

void fs_event_stream::end_replays() {
  if (!replay_link_) return;
  {
    std::lock_guard lock(replay_link_->mutex);
    replay_link_->stream = nullptr;
  }
  replay_link_->fetches.stop();
}

void fs_event_stream::history_arrived(std::uint64_t round, ReplayedHistory history) {
  const std::unique_lock work = lock_work();
  if (!reading_ || !replaying_ || round != replay_round_) return;
  replaying_ = false;
  delivery_.hand_over_history(history, gathering_);
  gathering_.handed_over(Clock::now());
}

// A stream's replay of the journal's history. The live watch is in place
// before the history is asked for, and the service records everything the
// kernel reported before it answers, so a change is in the history, or seen
// live, or both; both coalesce into one event for its folder, placed in the
// history, so nothing is missed or told twice at the seam.
#include <optional>
#include <thread>

#include "event_id.h"
#include "stream.h"

using namespace platform::fsevents;

namespace {

std::string event_path(const std::string &root) { return root.size() > 1 ? root + "/" : root; }

// `folder` below `real_root` spelled from `root`, as an event path; false
// when it is not below it.
bool event_path_of(const std::string &root, const std::string &real_root, const std::string &folder,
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
  path = event_path(root);
  if (!rest.empty()) {
    path += rest;
    path += '/';
  }
  return true;
}

}  // namespace

void fs_event_stream::begin_replay(std::uint64_t round, std::vector<ReplayRoot> roots) {
  // Copied into the thread: without one, they are still needed here.
  const FSEventStreamEventId since = since_;
  retain();  // the fetch may outlive the client's last reference
  try {
    std::thread([this, round, since, roots] {
      std::vector<std::string> folders;
      for (const ReplayRoot &root : roots) folders.push_back(root.resolved);
      history_arrived(round, roots, fetch_history(since, folders));
      release();
    }).detach();
  } catch (const std::system_error &) {
    history_arrived(round, roots, {});  // no thread: no history, so the client rescans
    release();
  }
}

void fs_event_stream::history_arrived(std::uint64_t round, const std::vector<ReplayRoot> &roots_of,
                                      ReplayedHistory history) {
  std::lock_guard work(work_mutex_);
  if (!reading_ || !replaying_ || round != replay_round_) return;
  replaying_ = false;
  std::vector<std::string> roots;
  for (const ReplayRoot &root : roots_of) roots.push_back(event_path(root.path));
  const auto cap = static_cast<std::size_t>(pending_cap().load());
  // Folder-level streams tell the folder, with the change's own id;
  // file-level ones the item, with its flags as recorded (its ids are given
  // on delivery, as for every item).
  ChangeSet folders(roots, cap);
  std::optional<ItemSet> items;
  if (outbox_items_) items.emplace(roots, cap);
  auto put = [&](const std::string &path, FSEventStreamEventFlags flags, FSEventStreamEventId id) {
    if (items)
      items->add(path, flags, 0);
    else
      folders.add(path, flags, id);
  };
  if (history.whole) {
    std::string path;
    for (const ReplayedChange &c : history.changes) {
      for (const ReplayRoot &root : roots_of) {
        if (!event_path_of(root.path, root.resolved, c.folder, path)) continue;
        if (!items) {
          put(path, c.flags & kFSEventStreamEventFlagMustScanSubDirs, c.id);
        } else if (!c.name.empty()) {
          put(path + c.name, c.flags, c.id);
        } else {
          // The folder itself (a rescan the service asked for).
          if (path.size() > 1) path.pop_back();
          put(path, c.flags, c.id);
        }
        break;
      }
    }
  } else {
    // The service is not there, or its history does not reach back so far:
    // said so, never a replay that is silently short.
    for (const std::string &root : roots)
      put(root, kFSEventStreamEventFlagMustScanSubDirs, next_event_id());
  }
  put(roots.front(), kFSEventStreamEventFlagHistoryDone,
      history.last_id ? history.last_id : current_event_id());
  {
    std::lock_guard box(outbox_mutex_);
    if (items) {
      outbox_items_->merge(std::move(*items));
      outbox_items_->merge(std::move(*gathering_items_));
    } else {
      outbox_.merge(std::move(folders));
      outbox_.merge(std::move(gathering_));
    }
    if (live_) signal_delivery_locked();
  }
  ++epoch_;
  coalescer_.flushed(Clock::now());
}

// What a stream's roots report, gathered until the coalescer says it is due:
// the changed folders (folder-level streams) or items (file-level ones), the
// items' types and inodes as they are learnt, and when the batch is due.
// Not thread-safe: the stream calls it under the lock of its readers.
#pragma once

#include <platform/FSEvents.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "change_set.h"
#include "coalescer.h"
#include "item_inodes.h"
#include "item_set.h"
#include "linux/item_stat.h"

namespace platform::fsevents {

// A root as its changes are gathered.
struct RootPaths {
  std::string path;                   // absolute, lexically clean
  std::string prefix;                 // its event path: "/" or "/a/b/"
  std::vector<std::string> excluded;  // relative to the root
};

class Gathering {
 public:
  using Clock = Coalescer::Clock;

  // `roots`: the event paths of the stream's roots; `cap`: the pending cap.
  Gathering(const std::vector<std::string> &roots, std::size_t cap, bool file_level,
            Coalescer coalescer);

  // A folder's change; `prefix` is its root's event path. Folder-level
  // streams only: a file-level one is told of the items.
  void folder_changed(const std::string &prefix, std::string_view folder,
                      FSEventStreamEventFlags flags);
  // What is not a folder's change: lost events, the root, mounts.
  void note(const std::string &prefix, std::string_view folder, FSEventStreamEventFlags flags);
  // Lost events of a root that is a file: named as its changes are, and
  // typed as it is at file level.
  void file_root_lost(const RootPaths &root, FSEventStreamEventFlags flags);
  void item_changed(const RootPaths &root, std::string_view folder, std::string_view name,
                    FSEventStreamEventFlags flags, bool is_dir);
  void item_renamed(const RootPaths &root, std::string_view from_folder, std::string_view from_name,
                    std::string_view to_folder, std::string_view to_name, bool is_dir,
                    FSEventStreamEventFlags own);

  // Moves the gathered items (file-level) or folders in after what `to` holds.
  void move_items_into(ItemSet &to) { to.merge(std::move(*items_)); }
  void move_folders_into(ChangeSet &to) { to.merge(std::move(folders_)); }
  // Folders kept open for item lookups may have moved, or been mounted on,
  // or would hold off an unmount: look them up afresh.
  void let_go_of_folders() { item_stat_.forget(); }
  // The batch was handed over at `now`: a new one begins.
  void handed_over(Clock::time_point now);
  // The stream stopped: everything gathered and learnt goes.
  void clear();

  const Coalescer &coalescer() const { return coalescer_; }
  // Which batch is being gathered; backends mark what they told it.
  std::uint64_t epoch() const { return epoch_; }

 private:
  void changed() { coalescer_.changed(Clock::now()); }
  // The item's type flags and inode.
  FSEventStreamEventFlags item_type(const RootPaths &root, std::string_view folder,
                                    std::string_view name, bool is_dir, std::uint64_t &inode);
  // What an item's change means for the inodes and folders learnt.
  void learn_from(std::string_view path, FSEventStreamEventFlags flags, bool is_dir, bool there);

  ChangeSet folders_;
  std::optional<ItemSet> items_;  // file-level streams
  ItemStat item_stat_;
  ItemInodes inodes_;  // file-level streams
  Coalescer coalescer_;
  std::uint64_t epoch_ = 1;
  std::string path_;         // built per change, kept for its room
  std::string folder_path_;  // the same, for item lookups
};

}  // namespace platform::fsevents

// Folders watched without what lies below them: each folder operand gets a
// platform event stream of its own, set to watch that folder alone, so it
// costs one kernel watch or mark however large the tree under it. Events
// name the folder as it is spelt on disk.
#pragma once

#include <platform/FSEvents.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"
#include "glob_pattern.h"

namespace dirsentry_cli {

struct FolderChange {
  std::string_view watch;  // the folder operand, as the host resolved it
  std::string_view path;   // the folder the platform reported, ending with "/"; or the item
  FSEventStreamEventFlags flags;
  FSEventStreamEventId id;
};

// What a stream reports of its folder operand: by default the folder alone,
// one event per change of it.
struct StreamSettings {
  bool whole_tree = false;  // every folder below it too
  bool items = false;       // one event per changed file, folder or link, with its kinds
  // --exclude: the folders these leave out are not watched at all.
  const std::vector<GlobPattern> *excludes = nullptr;
  // --since: the history since this event first, then live changes.
  FSEventStreamEventId since = kFSEventStreamEventIdSinceNow;
  // --exec: every change handed over within moments, as its own wait for a
  // quiet spell decides when a run starts.
  bool prompt = false;
};

class FolderStreams {
 public:
  using ChangeFn = std::function<void(const FolderChange &change)>;

  explicit FolderStreams(ChangeFn on_change);
  ~FolderStreams();
  FolderStreams(const FolderStreams &) = delete;
  FolderStreams &operator=(const FolderStreams &) = delete;

  // Starts watching a checked operand, a folder or a `file`, on the calling
  // thread's run loop; on failure says why, and nothing is left behind.
  std::optional<Failure> add(const std::string &operand, bool file,
                             const StreamSettings &settings = {});

  std::size_t size() const { return folders_.size(); }
  std::vector<ConstFSEventStreamRef> platform_streams() const;

 private:
  struct Folder;
  static void on_events(ConstFSEventStreamRef stream, void *info, size_t count, void *paths,
                        const FSEventStreamEventFlags flags[], const FSEventStreamEventId ids[]);

  ChangeFn on_change_;
  std::string current_folder_;  // empty when it cannot be told
  std::vector<std::unique_ptr<Folder>> folders_;
};

}  // namespace dirsentry_cli

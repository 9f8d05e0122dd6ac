// Internal: what a kernel notification backend gives an event stream.
//
// A backend watches one root folder and everything below it. It tells its
// sink which folders changed; the stream turns that into coalesced batches.
// Folders are named relative to the root: "" is the root itself, "a/b" a
// folder below it (no slash at either end), spelt as the directory entries
// are, never through a symbolic link below the root.
//
// Threads: start() runs on the thread that starts the stream; read_events()
// on the service thread or the stream's run-loop thread, one at a time;
// everything else on the service thread, except watched_folders() and
// is_ready(), which any thread may call.
#pragma once

#include <platform/FSEvents.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "unwatched_count.h"

namespace platform::fsevents {

// Who lost events: the kernel's queue, or one of this layer's own limits.
enum class Drop { kernel, user };

class BackendSink {
 public:
  // Something in `folder` changed: an entry made, removed, renamed, written,
  // or its attributes. `by_this_process` when the backend knows the change was
  // made by this very process (only backends that honour IgnoreSelf know).
  virtual void folder_changed(std::string_view folder, bool by_this_process) = 0;
  // File-level streams: the entry `name` of `folder` changed as `flags` say
  // (created, removed, renamed, modified, inode metadata); `is_dir` when the
  // kernel said it is a folder. An empty `name` is the root itself. The
  // stream learns the item's type and inode itself, so a record replayed
  // from elsewhere has the same shape as one the kernel made.
  virtual void item_changed(std::string_view folder, std::string_view name,
                            FSEventStreamEventFlags flags, bool is_dir, bool by_this_process) = 0;
  // File-level streams: an entry renamed inside the root, both ends known.
  virtual void item_renamed(std::string_view from_folder, std::string_view from_name,
                            std::string_view to_folder, std::string_view to_name, bool is_dir,
                            bool by_this_process) = 0;
  // Changes in `folder` or below it may have been missed; clients must rescan.
  virtual void events_lost(std::string_view folder, Drop cause) = 0;
  // `folder` could not be watched, or read for what is below it; `error` is
  // the errno of the step that failed. Changes in it or below it may be
  // missed, so clients must rescan it.
  virtual void folder_unwatched(std::string_view folder, int error) = 0;
  // The root, or a folder above it, was moved, renamed, deleted or made again.
  virtual void root_changed() = 0;
  // A file system was mounted (or unmounted) on `folder`.
  virtual void mount_changed(std::string_view folder, bool mounted) = 0;
  // Changes since the epoch last moved all go into one batch, so a backend
  // that has reported a folder (not by this process) in the current epoch may
  // skip reporting it again until the epoch moves.
  virtual std::uint64_t batch_epoch() const = 0;
  // Work for the backend's crawl() has come in from another thread (a
  // crawl's results, records another stream's read routed to it): crawl()
  // is to be called soon, on the service thread.
  virtual void crawl_due() = 0;

 protected:
  ~BackendSink() = default;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // "inotify", "fanotify-filesystem" or "fanotify-marks".
  virtual const char *name() const = 0;
  // Of the create flags that depend on the kernel (IgnoreSelf), those this
  // backend honours.
  virtual FSEventStreamCreateFlags honoured_flags() const = 0;

  // Sets up the kernel side and the root's watch, quickly: the crawl of the
  // tree happens later, in crawl(). False when the system has no resources.
  virtual bool start() = 0;
  // After a start() that failed, and before anything else: what stopped it,
  // by the errno it left unless the backend knows better.
  virtual PlatformUnwatchedCause start_failure() const { return instance_failure_cause(errno); }
  // The descriptors that become readable when read_events() has work; fixed
  // from start() on.
  virtual std::vector<int> descriptors() const = 0;
  // Reads what is queued. The records it took when that read emptied the
  // queue; 0 when it took none or left some queued.
  virtual std::size_t read_events() = 0;
  // The same, told which of descriptors() a wait has just found readable:
  // a backend with several need not ask the kernel which. Those not named
  // were not ready then; what comes later wakes the wait again.
  virtual std::size_t read_ready(std::span<const int>) { return read_events(); }
  // crawl() has work that nothing else will wake the service for (what
  // read_events() has just queued).
  virtual bool crawl_pending() const = 0;
  // Moves the crawl on: applies what is done and starts more, with at most
  // `budget` folders under way. True when it should be called again without
  // waiting; a backend whose work finishes elsewhere tells its sink (crawl_due()).
  virtual bool crawl(std::size_t budget) = 0;
  // A file system was mounted or unmounted on `folder`: forget what is known
  // below it and look again.
  virtual void rescan(std::string_view folder) = 0;

  virtual long watched_folders() const = 0;
  virtual bool is_ready() const = 0;
};

// How much of its root a backend watches: the whole tree below it, or the
// root folder alone (one watch or mark, reporting only changes of its own
// entries).
enum class Reach { tree, folder };

// What a backend is asked to watch: `root` is absolute and lexically clean
// ("/" or "/a/b", no final slash); `excluded` are folders below it (relative,
// as the sink names folders) that get no watch, nor does anything below them;
// an entry "/NAME" stands for every folder called NAME, wherever it lies.
// With kFSEventStreamCreateFlagFileEvents in `flags` the backend reports
// items (item_changed, item_renamed) instead of folders.
struct BackendSpec {
  std::string root;
  FSEventStreamCreateFlags flags = 0;
  Reach reach = Reach::tree;
  std::vector<std::string> excluded;
  // The root through its links, as the stream resolved it just before the
  // start ("" when not resolved): the backend's first look needs not
  // resolve it again.
  std::string resolved;
  bool folder = false;  // the root was a folder, not a link, when resolved
};

// The root `path` through its links, as realpath(3) gives it, or "" when it
// cannot be resolved; `folder` tells whether it was a folder, not a link.
// The folders above a sibling's root already watched as such need no
// look: only the root's own entry is.
std::string resolve_root(const std::string &path, bool &folder);

// Whether `path` (relative to the root) is one of `excluded` or below one, or
// has a folder of an excluded name in it.
bool is_excluded(const std::vector<std::string> &excluded, std::string_view path);

std::unique_ptr<Backend> make_inotify_backend(BackendSpec setup, BackendSink &sink);

// fanotify with one mark on the root's whole file system (needs
// CAP_SYS_ADMIN), or with a mark per folder, crawled like inotify.
enum class FanotifyMode { filesystem, marks };
std::unique_ptr<Backend> make_fanotify_backend(BackendSpec setup, BackendSink &sink,
                                               FanotifyMode mode);

// The backend a stream uses. DIRSENTRY_BACKEND = inotify, fanotify,
// fanotify-filesystem or fanotify-marks forces one ("fanotify": the whole
// file system when privileged, else marks); a forced backend that cannot
// start fails the start. Any other value is ignored with a warning, once.
// Otherwise: with IgnoreSelf, fanotify (the whole file system when
// privileged, else marks), which alone knows who made a change; without it,
// fanotify-filesystem when privileged (setup does not grow with the tree),
// else inotify. A fanotify backend that cannot start (an old kernel, a file
// system without handles) gives way to inotify.
std::unique_ptr<Backend> make_backend(BackendSpec setup, BackendSink &sink);

// A stream root's sink: besides what any backend tells, what a root that is
// a file lost, told of the file itself, since a folder's "" names it as a
// folder.
class RootBackendSink : public BackendSink {
 public:
  // Changes of the file may have been missed; clients must look at it again.
  virtual void file_events_lost(Drop cause) = 0;
  // The file's folder could not be watched (`error`: the errno of the step
  // that failed), so its changes may be missed.
  virtual void file_unwatched(int error) = 0;

 protected:
  ~RootBackendSink() = default;
};

// What a stream's root is watched with: make_backend() for a folder (or a
// path not there yet); for a file, or a link to one, the file's entry in its
// folder, told as changes of the root itself (item_changed with an empty
// folder and name, and the file_ calls for what is lost while it is a file),
// beside the path watched as a folder tree (with WatchRoot) for a folder put
// in its place. Any other kind of file (a socket, a FIFO, a device) gives a
// backend whose start fails (EINVAL).
std::unique_ptr<Backend> make_root_backend(BackendSpec setup, RootBackendSink &sink);

}  // namespace platform::fsevents

// The fanotify backends' shared part. Each event names a directory by its
// handle and the entry that changed in it; a cache maps handles to folders
// inside the root (or to "outside"), so an event elsewhere costs one lookup.
//
// Two ways of marking, each a small class over this part: one mark on the
// whole file system (fanotify_file_system_mark.cpp: privileged, no crawl, no
// per-folder kernel state, and the hand-over to marks per folder), or a mark
// per folder (fanotify_folder_marks.cpp), crawled like the inotify backend
// (each folder marked before it is read), which is also where a tree handed
// over ends. The root itself and the folders above it are watched with
// inotify, as the inotify backend does. The group itself is the process's,
// shared with every other stream's backend (fanotify_group.h), which hands
// each backend its own records. With Reach::folder only the root is marked
// (or, on the whole file system, only the root's own entries are reported).
//
// A folder removed before its records were read has a handle that no longer
// opens. Its records are held until the record of its own removal (or of the
// rename that took it away), which names the folder's handle as its target,
// tells where it was; so every item of a tree removed at once is named
// (fanotify_records.cpp).
#pragma once

#include <kernel_records/fanotify_decoder.h>
#include <kernel_records/fanotify_handle_cache.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "../backend.h"
#include "fanotify_group.h"
#include "fanotify_held_records.h"
#include "inotify_instance.h"
#include "shared_ancestor_watch.h"

namespace platform::fsevents {

enum class Crawl : std::uint8_t {
  initial,  // present at start: reported if its times show a change since the start
  fresh,    // appeared later: reported, and so is every folder found in it
  quiet,    // looked at again (the root's return, lost events): not reported
  remount,  // a mount point marked again: reported once marked, since what changed in it
            // between the mount table's news and its mark is not otherwise heard
  mounted,  // below a mount point: reported if its times show a change since that news
};

struct CrawlItem {
  std::string path;
  Crawl kind;
};

class FanotifyBackend : public Backend {
 public:
  FanotifyBackend(BackendSpec setup, BackendSink &sink);
  ~FanotifyBackend() override;

  FSEventStreamCreateFlags honoured_flags() const override {
    return kFSEventStreamCreateFlagIgnoreSelf | kFSEventStreamCreateFlagMarkSelf;
  }
  bool start() override;
  PlatformUnwatchedCause start_failure() const override {
    return group_refused_ ? kPlatformUnwatchedGroupLimit : Backend::start_failure();
  }
  std::vector<int> descriptors() const override {
    // The process's one inotify instance first: on a loop that has it from
    // another stream already, the stream's arm fails at once, with nothing
    // added to undo.
    std::vector<int> fds{inotify_.descriptor()};
    for (int fd : group_->descriptors()) fds.push_back(fd);
    fds.push_back(timer_);
    return fds;
  }
  std::size_t read_events() override;
  std::size_t read_ready(std::span<const int> ready) override;
  bool crawl_pending() const override { return !queue_.empty() || more_to_mark(); }
  bool crawl(std::size_t budget) override;
  void rescan(std::string_view folder) override;
  long watched_folders() const override { return watched_.load(std::memory_order_relaxed); }
  bool is_ready() const override { return ready_.load(std::memory_order_acquire); }

 protected:
  struct FileSystem {
    std::string fsid;
    int fd;  // a folder on it, for open_by_handle_at
  };

  // What each way of marking does at its turns.
  // Flags of the group beyond those every fanotify backend asks for.
  virtual unsigned group_flags() const = 0;
  // Whether the tree starts on its file system's mark.
  virtual bool starts_on_file_system_mark() const = 0;
  // Marks the root, open as `fd`; false when it cannot be.
  virtual bool mark_root(int fd, const std::string &key) = 0;
  // The root is marked and known: what follows (a crawl, a hand-over).
  virtual void root_marked(bool again) = 0;
  // Folders are being marked beside the file system's mark.
  virtual bool more_to_mark() const { return false; }
  virtual void mark_more(std::size_t) {}
  // A folder appeared at `path` while the file system's mark is on.
  virtual void folder_appeared(std::string) {}
  // A folder renamed to `to` within the tree: true when it is taken up.
  virtual bool takes_renamed_folder(const std::string &) { return false; }
  // How a folder renamed within the tree, never marked, is crawled.
  virtual Crawl unmarked_rename_crawl() const { return Crawl::initial; }
  // A record about something outside the tree was read.
  virtual void foreign_record() {}
  // A folder's mark was refused for want of marks: true when that is
  // answered by going back to the file system's mark.
  virtual bool out_of_marks() { return false; }
  // Every record may have been lost; what was known is forgotten.
  virtual void events_dropped() {}
  virtual void torn_down() {}

  static std::string join(std::string_view folder, std::string_view name);
  static std::string_view parent_of(std::string_view path);
  bool add_file_system(int fd, const std::string &key);
  // The records it took when it emptied the group's queue, as read_events().
  std::size_t read_fanotify();
  std::string absolute(std::string_view path) const {
    if (path.empty()) return root_;
    std::string full(root_.size() > 1 ? root_ : std::string());
    full += '/';
    full += path;
    return full;
  }
  FanotifyMember::PathOf paths() {
    return [this](std::string_view key) { return path_of(key); };
  }
  void update_count() {
    watched_.store(static_cast<long>(cache_.inside_count()), std::memory_order_relaxed);
  }

  const std::string root_;
  const bool folder_only_;
  const std::vector<std::string> excluded_;
  std::unique_ptr<FanotifyMember> group_;  // the process's group, for this kind of mark
  bool group_refused_ = false;             // at the per-user limit on groups
  HandleCache cache_;
  std::vector<FileSystem> file_systems_;
  std::vector<CrawlItem> queue_;  // a stack: new folders are looked at first
  std::string real_root_;         // the root through its links, as the kernel names it
  // Under a whole-file-system mark, the root's own rename comes in the same
  // queue as what happens in it afterwards, so it is seen in its place:
  // the handle of the folder holding the root, and the root's name there.
  std::string root_parent_key_;
  std::string root_name_;
  bool drained_ = false;  // the last read of the fanotify queue emptied it
  // The whole-file-system mark is on: until the tree is handed over to marks
  // per folder, or for good when it could not be.
  bool fs_marked_ = false;

 private:
  enum class Place { inside, outside, gone };

  bool arm(bool again);
  // Reads the group, and before it the root's watches and the timer when they are ready.
  std::size_t read_queued(bool inotify_ready, bool timer_ready);
  void teardown();
  void read_inotify();
  void handle(const FanotifyEvent &e);
  void overflowed();
  void report_folder_itself(std::string_view path, std::uint64_t mask, bool self);
  void handle_rename(const FanotifyEvent &e, bool self);
  // A folder renamed from `from` to `to` (each a path inside the tree when
  // that side is inside), `target` its own key.
  void follow_renamed_folder(const std::string &from, bool from_inside, std::string to,
                             bool to_inside, std::string_view target);
  HandleCache::Entry *lookup(const FanotifyDir &dir, Place &place);
  void hold(std::string_view dir_key, std::string_view name, std::uint64_t mask, bool self,
            std::string_view target);
  void place(std::string_view key, std::string_view path);
  void discard(std::string_view key);
  void deliver(std::string_view folder, const HeldRecords::Record &record);
  void expire_held(bool all);
  void arm_timer(std::chrono::nanoseconds after);
  void depart(std::string_view key);
  void report(HandleCache::Entry &entry, bool self);
  void report_item(std::string_view folder, std::string_view name, std::uint64_t mask, bool self);
  void root_gone();
  void root_maybe_changed();
  void scan(const CrawlItem &item);
  // Whether changes in `folder` (relative to the root) are this backend's to report.
  bool reaches(std::string_view folder) const { return !folder_only_ || folder.empty(); }
  // Where a folder this backend marked is now, for its mark to be removed.
  std::string path_of(std::string_view key) {
    const HandleCache::Entry *e = cache_.find(key);
    return e && e->inside() ? absolute(cache_.path(*e)) : std::string();
  }

  const bool watch_root_;
  const bool file_events_;
  std::string resolved_;  // the stream's resolution of the root, until the first look
  BackendSink &sink_;
  InotifyWatches inotify_;  // the root's own watch and the folders above it
  int timer_ = -1;          // due when the records held longest have waited enough
  pid_t self_ = 0;
  AncestorWatches ancestors_{inotify_};
  std::vector<FanotifyEvent> events_;
  HeldRecords held_;
  // Folders that left the tree by a rename, by their own key.
  std::unordered_set<std::string> departed_;
  // Folders inside replaced by a folder renamed over them: the kernel names
  // no target for what it removes that way, so records held for a folder
  // never placed, before the rename was read, may be theirs.
  struct Replaced {
    std::string path;
    HeldRecords::Clock::time_point at;
  };
  std::vector<Replaced> replaced_;
  int root_wd_ = -1;
  std::string root_key_;
  bool root_entry_left_ = false;  // in the records being handled: the root may be empty now
  timespec start_{};
  // When the mount table last told of a mount below the root, or earlier
  // while folders below an earlier one are still to be marked.
  timespec mounted_since_{};
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  bool root_present_ = false;
  std::atomic<long> watched_{0};
  std::atomic<bool> ready_{false};
};

std::unique_ptr<Backend> make_file_system_mark_backend(BackendSpec setup, BackendSink &sink);
std::unique_ptr<Backend> make_folder_marks_backend(BackendSpec setup, BackendSink &sink);

}  // namespace platform::fsevents

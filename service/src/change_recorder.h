// What the service records: one fanotify mark on each file system it keeps,
// every change on them turned into (folder, entry name, item flags).
#pragma once

#include <kernel_records/fanotify_decoder.h>
#include <kernel_records/fanotify_handle_cache.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "journal_records.h"

namespace service {

class ChangeRecorder {
 public:
  ChangeRecorder() = default;
  ~ChangeRecorder();
  ChangeRecorder(const ChangeRecorder &) = delete;
  ChangeRecorder &operator=(const ChangeRecorder &) = delete;

  // Makes the fanotify group; false with `error` set when the kernel gives
  // none (no CAP_SYS_ADMIN, a kernel before 5.17).
  bool open(std::string &error);
  // Marks the whole file system that `path` is on; false with `error` set
  // when it cannot be marked (no directory handles, not a folder).
  bool keep(const std::string &path, std::string &error);
  int descriptor() const { return fan_; }

  // Reads what is queued, appending a change per event to `out`. Changes
  // made by `ignored_pid` (the service's own journal writes) are left out.
  // Returns false when changes were lost on the way (the kernel's queue
  // overflowed, a folder could not be named): history is not whole then.
  bool read(std::vector<Change> &out, pid_t ignored_pid);
  // Why the last read lost changes.
  const std::string &loss() const { return loss_; }

 private:
  struct FileSystem {
    std::string fsid;
    int fd;  // its folder, for open_by_handle_at
  };

  void record(const platform::fsevents::FanotifyEvent &e, std::vector<Change> &out);
  // The folder's path without its leading "/", or false.
  bool folder_of(const platform::fsevents::FanotifyDir &dir, std::string &path);
  void lost(const char *why, const std::string &detail);
  // The identity of the folder that holds `folder` (whose key is `key`), for
  // a change of the folder itself, which is told in its parent; "" when it
  // cannot be told any more.
  std::string parent_identity(const std::string &folder, std::string_view key);

  int fan_ = -1;
  std::vector<FileSystem> file_systems_;
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  platform::fsevents::HandleCache cache_;
  std::vector<platform::fsevents::FanotifyEvent> events_;
  std::vector<std::string> removed_;  // folders removed in this read
  bool stale_ = false, lost_ = false;
  std::string loss_;
  std::int64_t now_ = 0;
};

}  // namespace service

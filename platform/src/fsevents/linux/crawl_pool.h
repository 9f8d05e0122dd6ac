// Crawl workers: the kernel side of looking at a folder (open it, add its
// watch, list its subfolders) done on a few threads, so that a large tree is
// watched in a fraction of the time one thread takes. The folder tree stays
// with the service thread, which applies the results.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace platform::fsevents {

struct FolderNode;

struct CrawlJob {
  FolderNode *node;           // not touched by the worker, only handed back
  int kind;                   // the owner's, handed back
  unsigned moves;             // the owner's, handed back
  std::string path;           // absolute
  std::size_t follow_prefix;  // links are followed only in this much of the path
  bool add_watch;
  bool want_times;  // whether the folder changed since `since`
  bool want_files;  // the entries that are not folders too
  timespec since;
};

struct CrawlResult {
  FolderNode *node = nullptr;
  int kind = 0;
  unsigned moves = 0;
  int wd = -1;    // the watch added, or -1
  int error = 0;  // errno of the step that failed, 0 when none did
  bool changed = false;
  std::string subfolders;  // names, each ended by a NUL: one allocation for all
  std::string files;       // the other entries, alike, when asked for
};

class CrawlOwner {
 public:
  // On a worker thread, for a few jobs at a time.
  virtual void crawled(std::vector<CrawlResult> &&results) = 0;
  int inotify_fd = -1;

 protected:
  ~CrawlOwner() = default;
};

// Thread-safe. Runs the jobs inline when no worker can be started.
void crawl_submit(CrawlOwner &owner, std::vector<CrawlJob> &&jobs);
// A crawl of `folders` folders has ended: what the workers allocated for it
// and freed is handed back to the system.
void crawl_settled(std::size_t folders);
// Drops the owner's jobs not begun, and gives them back, and waits for
// those under way.
std::vector<CrawlJob> crawl_forget(CrawlOwner &owner);

}  // namespace platform::fsevents

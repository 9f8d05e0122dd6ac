// Crawl workers: the kernel side of looking at a folder (open it, put its
// watch or mark on, list its subfolders) done on a few threads, so that a
// large tree is watched in a fraction of the time one thread takes. The
// folder tree stays with the service thread, which applies the results.
#pragma once

#include <ctime>
#include <functional>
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
  bool add_watch;             // whether to place the folder's watch (or mark) first
  bool want_times;            // whether the folder changed since `since`
  bool want_files;            // the entries that are not folders too
  timespec since;
};

struct CrawlResult {
  FolderNode *node = nullptr;
  int kind = 0;
  unsigned moves = 0;
  int wd = -1;    // the watch placed, or -1
  int error = 0;  // errno of the step that failed, 0 when none did
  bool changed = false;
  std::string subfolders;  // names, each ended by a NUL: one allocation for all
  std::string files;       // the other entries, alike, when asked for
};

// Whose crawl it is: how a folder's watch is placed, and where results go.
struct CrawlClient {
  // On a worker thread: places the watch of the folder `path` names, a path
  // of links not to follow at its end, or, when `through_descriptor`, the
  // folder's /proc/self/fd link. The watch's id, or -1 with errno set.
  std::function<int(const char *path, bool through_descriptor)> watch;
  // On a worker thread, for a few jobs at a time.
  std::function<void(std::vector<CrawlResult> &&results)> crawled;
};

// Thread-safe. Runs the jobs inline when no worker can be started, and a lone
// job while none has been.
void crawl_submit(CrawlClient &client, std::vector<CrawlJob> &&jobs);
// Runs the jobs on the calling thread, for a folder or two: the hop to a
// worker and back costs more than they do.
void crawl_here(CrawlClient &client, std::vector<CrawlJob> &&jobs);
// A crawl of `folders` folders has ended: what the workers allocated for it
// and freed is handed back to the system.
void crawl_settled(std::size_t folders);
// Drops the client's jobs not begun, and gives them back, and waits for
// those under way.
std::vector<CrawlJob> crawl_forget(CrawlClient &client);

}  // namespace platform::fsevents

#include "crawl_pool.h"

#include <kernel_records/folder_reader.h>
#include <malloc.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

namespace platform::fsevents {
namespace {

// Past four the kernel's per-instance lock on watches is the bottleneck.
constexpr unsigned kWorkers = 4;
constexpr std::size_t kJobsPerTake = 16;
// Crawls smaller than this leave too little behind to be worth a trim, which
// walks every heap of the process.
constexpr std::size_t kTrimAfter = 4096;

bool not_older(const timespec &t, const timespec &start) {
  return t.tv_sec > start.tv_sec || (t.tv_sec == start.tv_sec && t.tv_nsec >= start.tv_nsec);
}

// The processors this process may run on (a container or an affinity mask
// may give it fewer than the machine has).
unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

CrawlResult run_job(CrawlClient &client, const CrawlJob &job, std::span<char> buffer) {
  CrawlResult r;
  r.node = job.node;
  r.kind = job.kind;
  r.moves = job.moves;
  const bool short_path = job.path.size() < PATH_MAX;
  // The watch goes on before the folder is read. A short path is watched by
  // name; a long one through the open descriptor, which no length limits.
  if (job.add_watch && short_path) {
    r.wd = client.watch(job.path.c_str(), false);
    if (r.wd < 0) {
      r.error = errno;
      return r;
    }
  }
  int fd = open_folder(job.path, job.follow_prefix);
  if (fd < 0) {
    r.error = errno;
    return r;
  }
  if (job.add_watch && !short_path) {
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    r.wd = client.watch(proc, true);
    if (r.wd < 0) {
      r.error = errno;
      close(fd);
      return r;
    }
  }
  if (job.want_times) {
    struct stat st;
    r.changed = fstat(fd, &st) == 0 &&
                (not_older(st.st_mtim, job.since) || not_older(st.st_ctim, job.since));
  }
  const bool listed = job.want_files
                          ? for_each_entry(fd, buffer,
                                           [&](std::string_view name, bool is_folder) {
                                             std::string &to = is_folder ? r.subfolders : r.files;
                                             to.append(name);
                                             to += '\0';
                                           })
                          : for_each_subfolder(fd, buffer, [&](std::string_view name) {
                              r.subfolders.append(name);
                              r.subfolders += '\0';
                            });
  if (!listed) r.error = errno;
  close(fd);
  return r;
}

class Pool {
 public:
  static Pool *get() {
    // Never destroyed: clients may outlive static destruction at exit.
    static Pool *pool = [] {
      auto *p = new Pool;
      unsigned started = 0;
      try {
        for (unsigned n = std::clamp(usable_cpus(), 1u, kWorkers); started < n; ++started)
          std::thread([p] { p->work(); }).detach();
      } catch (...) {
      }
      if (started == 0) {
        delete p;
        return static_cast<Pool *>(nullptr);
      }
      return p;
    }();
    return pool;
  }

  void submit(CrawlClient &client, std::vector<CrawlJob> &&jobs) {
    {
      std::lock_guard lock(mutex_);
      for (CrawlJob &job : jobs) jobs_.push_back({&client, std::move(job)});
    }
    if (jobs.size() > 1)
      more_.notify_all();
    else
      more_.notify_one();
  }

  std::vector<CrawlJob> forget(CrawlClient &client) {
    std::vector<CrawlJob> dropped;
    std::unique_lock lock(mutex_);
    for (Queued &q : jobs_)
      if (q.client == &client) dropped.push_back(std::move(q.job));
    std::erase_if(jobs_, [&](const Queued &q) { return q.client == &client; });
    idle_.wait(lock, [&] { return std::count(running_.begin(), running_.end(), &client) == 0; });
    return dropped;
  }

 private:
  struct Queued {
    CrawlClient *client;
    CrawlJob job;
  };

  void work() {
    std::vector<CrawlJob> mine;
    std::vector<CrawlResult> results;
    std::unique_lock lock(mutex_);
    for (;;) {
      more_.wait(lock, [this] { return !jobs_.empty(); });
      // A few jobs of one client at a time: one lock and one hand-over for all.
      CrawlClient *client = jobs_.front().client;
      while (!jobs_.empty() && jobs_.front().client == client && mine.size() < kJobsPerTake) {
        mine.push_back(std::move(jobs_.front().job));
        jobs_.pop_front();
      }
      running_.push_back(client);
      lock.unlock();
      {
        // Per take, not per worker: an idle worker then holds nothing that a
        // trim cannot give back.
        std::unique_ptr<char[]> buffer = folder_read_buffer();
        for (const CrawlJob &job : mine)
          results.push_back(run_job(*client, job, {buffer.get(), kFolderReadSize}));
      }
      client->crawled(std::move(results));
      mine.clear();
      results.clear();
      lock.lock();
      running_.erase(std::find(running_.begin(), running_.end(), client));
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable more_, idle_;
  std::deque<Queued> jobs_;
  std::vector<CrawlClient *> running_;
};

// Set by the first batch of more than one folder, which starts the workers.
std::atomic<bool> workers_wanted{false};

Pool *started_pool() {
  return workers_wanted.load(std::memory_order_acquire) ? Pool::get() : nullptr;
}

}  // namespace

void crawl_submit(CrawlClient &client, std::vector<CrawlJob> &&jobs) {
  // Until then a lone folder is looked at here: a tree with no subfolders
  // never starts the workers.
  if (jobs.size() > 1) workers_wanted.store(true, std::memory_order_release);
  if (Pool *pool = started_pool())
    pool->submit(client, std::move(jobs));
  else
    crawl_here(client, std::move(jobs));
}

void crawl_here(CrawlClient &client, std::vector<CrawlJob> &&jobs) {
  std::unique_ptr<char[]> buffer = folder_read_buffer();
  std::vector<CrawlResult> results;
  for (const CrawlJob &job : jobs)
    results.push_back(run_job(client, job, {buffer.get(), kFolderReadSize}));
  client.crawled(std::move(results));
}

void crawl_settled(std::size_t folders) {
  // Each worker allocates from a heap of its own, whose freed pages stay
  // resident until trimmed.
  if (folders >= kTrimAfter) malloc_trim(0);
}

std::vector<CrawlJob> crawl_forget(CrawlClient &client) {
  if (Pool *pool = started_pool()) return pool->forget(client);
  return {};
}

}  // namespace platform::fsevents

#include "descriptor_reaper.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "user_limit.h"

namespace platform::fsevents {
namespace {

// Descriptors waiting to be closed still count against the process's limit;
// past this many, streams made and freed in quick succession would run the
// process out of descriptors, so the caller closes its own.
constexpr std::size_t kMostPending = 64;
// How long a new instance waits for released ones to go: 100 tries 2 ms
// apart, only while some were released within the last kLately.
constexpr int kInstanceWaits = 100;
constexpr auto kLately = std::chrono::milliseconds(500);

using Clock = std::chrono::steady_clock;
std::atomic<bool> released{false};
std::atomic<Clock::rep> last_release{0};

void note_release() {
  released.store(true, std::memory_order_relaxed);
  last_release.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

bool released_lately() {
  if (!released.load(std::memory_order_relaxed)) return false;
  const Clock::time_point at{Clock::duration(last_release.load(std::memory_order_relaxed))};
  return Clock::now() - at < kLately;
}

class Reaper {
 public:
  bool start() {
    try {
      std::thread([this] { run(); }).detach();
      return true;
    } catch (...) {
      return false;
    }
  }
  // False when the backlog is full: the caller closes `fd` itself.
  bool add(int fd) {
    {
      std::lock_guard lock(mutex_);
      if (pending_ >= kMostPending) return false;
      fds_.push_back(fd);
      ++pending_;
    }
    more_.notify_one();
    return true;
  }

 private:
  void run() {
    std::vector<int> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        more_.wait(lock, [this] { return !fds_.empty(); });
        batch.swap(fds_);
      }
      for (int fd : batch) {
        close(fd);
        note_release();
        std::lock_guard lock(mutex_);
        --pending_;
      }
      batch.clear();
    }
  }

  std::mutex mutex_;
  std::condition_variable more_;
  std::vector<int> fds_;
  std::size_t pending_ = 0;  // queued or being closed
};

}  // namespace

void close_soon(int fd) {
  // Never destroyed: descriptors may still be queued at exit.
  static Reaper *reaper = [] {
    auto *r = new Reaper;
    if (!r->start()) {
      delete r;
      return static_cast<Reaper *>(nullptr);
    }
    return r;
  }();
  note_release();
  if (!reaper || !reaper->add(fd)) {
    close(fd);
    note_release();
  }
}

int retry_while_releasing(int (*make)(void *), void *context) {
  int fd = make(context);
  for (int wait = 0; fd < 0 && errno == EMFILE && released_lately() && wait < kInstanceWaits;
       ++wait) {
    usleep(2000);
    fd = make(context);
  }
  return fd;
}

int new_inotify_instance() {
  return retry_while_releasing([](void *) { return inotify_init1(IN_NONBLOCK | IN_CLOEXEC); },
                               nullptr);
}

void warn_limit_once(const char *what, const char *system_setting, const char *namespace_setting,
                     const char *instead) {
  static std::mutex mutex;
  static std::vector<std::string> warned;
  std::lock_guard lock(mutex);
  for (const std::string &w : warned)
    if (w == system_setting) return;
  warned.emplace_back(system_setting);
  const UserLimit limit = user_limit(system_setting, namespace_setting);
  const long now = limit.value;
  std::string value = now < 0 ? "unknown" : std::to_string(now);
  std::string raised = now < 0 ? "1024" : std::to_string(now < 512 ? 1024 : 2 * now);
  std::fprintf(stderr,
               "dsplatform: the per-user limit on %s was reached (%s = %s); %s; raise it "
               "with: sysctl %s=%s\n",
               what, limit.setting.c_str(), value.c_str(), instead, limit.setting.c_str(),
               raised.c_str());
}

}  // namespace platform::fsevents

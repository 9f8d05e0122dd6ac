#include "descriptor_reaper.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::fsevents {
namespace {

// Descriptors waiting to be closed still count against the process's limit;
// past this many, streams made and freed in quick succession would run the
// process out of descriptors, so the caller closes its own.
constexpr std::size_t kMostPending = 64;
// How long a new instance waits for released ones to go: 100 tries 2 ms apart.
constexpr int kInstanceWaits = 100;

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
  if (!reaper || !reaper->add(fd)) close(fd);
}

int new_inotify_instance() {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  for (int wait = 0; fd < 0 && errno == EMFILE && wait < kInstanceWaits; ++wait) {
    usleep(2000);
    fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }
  return fd;
}

}  // namespace platform::fsevents

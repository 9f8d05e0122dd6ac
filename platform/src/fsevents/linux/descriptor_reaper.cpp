#include "descriptor_reaper.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::fsevents {
namespace {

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
  void add(int fd) {
    {
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
    }
    more_.notify_one();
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
      for (int fd : batch) close(fd);
      batch.clear();
    }
  }

  std::mutex mutex_;
  std::condition_variable more_;
  std::vector<int> fds_;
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
  if (reaper)
    reaper->add(fd);
  else
    close(fd);
}

}  // namespace platform::fsevents

// Whether a catch-up scan is under way, for history requests that reach
// into the gap it is closing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace service {

class CatchUpProgress {
 public:
  // Scans run one after another, each for a later gap than the last.
  void begin(std::uint64_t gap) {
    std::lock_guard lock(mutex_);
    gap_ = gap;
  }
  void end(std::uint64_t gap) {
    std::lock_guard lock(mutex_);
    if (gap_ == gap) gap_ = 0;
    done_.notify_all();
  }
  // Returns once no scan is under way for a gap after `since`, or after
  // `wait` at the latest.
  void await(std::uint64_t since, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, wait, [&] { return gap_ == 0 || gap_ <= since; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::uint64_t gap_ = 0;  // the last gap being or to be scanned; 0: none
};

}  // namespace service

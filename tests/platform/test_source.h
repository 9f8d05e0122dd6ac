// A run-loop source that records its performs and can run a step of the
// test inside them.
#pragma once

#include <platform/CoreFoundation.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "runloop/source.h"

class TestSource : public platform::RunLoopSource {
 public:
  void perform() override {
    {
      std::lock_guard lock(mutex_);
      thread_ = std::this_thread::get_id();
    }
    const int call = ++performs_;
    if (on_perform_) on_perform_(call);
  }

  // Runs inside each perform with the perform's number, from 1.
  void on_perform(std::function<void(int)> step) { on_perform_ = std::move(step); }
  int performs() const { return performs_.load(); }
  std::thread::id thread() const {
    std::lock_guard lock(mutex_);
    return thread_;
  }

 private:
  std::atomic<int> performs_{0};
  mutable std::mutex mutex_;
  std::thread::id thread_;
  std::function<void(int)> on_perform_;
};

// The string for a mode other than the default one.
class Mode {
 public:
  explicit Mode(const char *name)
      : string_(CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingUTF8)) {}
  ~Mode() { CFRelease(string_); }
  Mode(const Mode &) = delete;
  Mode &operator=(const Mode &) = delete;
  operator CFStringRef() const { return string_; }

 private:
  CFStringRef string_;
};

// Descriptors a source lets its run loop read: served on the loop's thread
// in any mode, and claimed by the loop ahead of a later exclusive waiter
// whenever it waits, by that waiter whenever it does not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <platform/CoreFoundation.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "runloop/source.h"
#include "test_source.h"

namespace {

using platform::runloop_add_descriptor;
using platform::runloop_add_source;
using platform::runloop_remove_descriptor;
using platform::runloop_remove_source;

constexpr CFTimeInterval kHangGuard = 10.0;

class Pipe {
 public:
  Pipe() { EXPECT_EQ(0, pipe2(fds_, O_NONBLOCK | O_CLOEXEC)); }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int read_end() const { return fds_[0]; }
  void put() const { ASSERT_EQ(1, write(fds_[1], "x", 1)); }
  // True when a byte was there to take.
  bool take() const {
    char c;
    return read(fds_[0], &c, 1) == 1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Takes what its pipe holds when the loop finds it readable, and signals
// itself so that it performs too (in its own mode only).
class ReadingSource : public TestSource {
 public:
  ReadingSource(const Pipe &pipe, CFRunLoopRef loop) : pipe_(pipe), loop_(loop) {}
  void descriptor_ready(std::span<const int>) override {
    thread_ = std::this_thread::get_id();
    while (pipe_.take()) ++taken_;
    ++served_;
    if (before_signal_) before_signal_();
    platform::runloop_signal(loop_, this);
  }
  // Runs in each read, before the source signals itself.
  void before_signal(std::function<void()> step) { before_signal_ = std::move(step); }
  int served() const { return served_.load(); }
  int taken() const { return taken_.load(); }
  std::thread::id served_on() const { return thread_; }

 private:
  const Pipe &pipe_;
  CFRunLoopRef loop_;
  std::atomic<int> served_{0}, taken_{0};
  std::thread::id thread_;
  std::function<void()> before_signal_;
};

// Runs the current loop in `mode` in short slices until `done` or the guard.
template <class Done>
bool run_until(CFStringRef mode, Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kHangGuard);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    CFRunLoopRunInMode(mode, 0.01, false);
  }
  return true;
}

TEST(RunLoopDescriptors, ServedOnTheLoopsThreadInAnyModeAndNotOnceRemoved) {
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  Pipe pipe;
  Mode own("descriptor-own-mode"), other("descriptor-other-mode");
  ReadingSource source(pipe, loop);
  TestSource keeps_other_mode_alive;
  EXPECT_FALSE(runloop_add_descriptor(loop, &source, pipe.read_end()));  // not added yet
  runloop_add_source(loop, &source, own);
  runloop_add_source(loop, &keeps_other_mode_alive, other);
  ASSERT_TRUE(runloop_add_descriptor(loop, &source, pipe.read_end()));

  pipe.put();
  ASSERT_TRUE(run_until(other, [&] { return source.served() > 0; }));
  EXPECT_EQ(1, source.taken());
  EXPECT_EQ(std::this_thread::get_id(), source.served_on());
  EXPECT_EQ(0, source.performs());  // its signal waits for its own mode
  ASSERT_TRUE(run_until(own, [&] { return source.performs() > 0; }));

  runloop_remove_descriptor(loop, pipe.read_end());
  const int served = source.served();
  pipe.put();
  CFRunLoopRunInMode(other, 0.1, false);
  CFRunLoopRunInMode(own, 0.1, false);
  EXPECT_EQ(served, source.served());
  EXPECT_TRUE(pipe.take());  // still there: nobody read it
  runloop_remove_source(loop, &source);
  runloop_remove_source(loop, &keeps_other_mode_alive);
}

// What a read makes due goes out before the loop turns to the next ready
// descriptor: the read and its perform in one step of the wake-up. Unless a
// source added before it is pending by then: the pending go in their order.
TEST(RunLoopDescriptors, WhatAReadMakesDueIsPerformedBeforeTheNextDescriptorIsServed) {
  struct Case {
    bool first_read_signals_earlier;
    std::vector<std::string> steps;  // the first descriptor is served first
  };
  const Case cases[] = {
      {false, {"first read", "first performs", "second read", "second performs"}},
      {true,
       {"first read", "second read", "earlier performs", "first performs", "second performs"}},
  };
  for (const Case &c : cases) {
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    Pipe first_pipe, second_pipe;
    TestSource earlier;
    ReadingSource first(first_pipe, loop), second(second_pipe, loop);
    std::vector<std::string> steps;
    earlier.on_perform([&](int) { steps.push_back("earlier performs"); });
    first.on_perform([&](int) { steps.push_back("first performs"); });
    second.on_perform([&](int) { steps.push_back("second performs"); });
    first.before_signal([&] {
      steps.push_back("first read");
      if (c.first_read_signals_earlier) platform::runloop_signal(loop, &earlier);
    });
    second.before_signal([&] { steps.push_back("second read"); });
    runloop_add_source(loop, &earlier, kCFRunLoopDefaultMode);
    runloop_add_source(loop, &first, kCFRunLoopDefaultMode);
    runloop_add_source(loop, &second, kCFRunLoopDefaultMode);
    ASSERT_TRUE(runloop_add_descriptor(loop, &first, first_pipe.read_end()));
    ASSERT_TRUE(runloop_add_descriptor(loop, &second, second_pipe.read_end()));

    // Both ready in one wait, in this order.
    first_pipe.put();
    second_pipe.put();
    ASSERT_TRUE(run_until(kCFRunLoopDefaultMode, [&] { return steps.size() >= c.steps.size(); }));
    EXPECT_EQ(c.steps, steps);

    runloop_remove_descriptor(loop, first_pipe.read_end());
    runloop_remove_descriptor(loop, second_pipe.read_end());
    runloop_remove_source(loop, &second);
    runloop_remove_source(loop, &first);
    runloop_remove_source(loop, &earlier);
  }
}

// A source lends several descriptors: each call names those the wait found
// ready, each once, so the source need not ask the kernel which they are.
TEST(RunLoopDescriptors, EachCallNamesTheSourcesReadyDescriptors) {
  class Recorder : public TestSource {
   public:
    void descriptor_ready(std::span<const int> ready) override {
      calls_.emplace_back(ready.begin(), ready.end());
      std::ranges::sort(calls_.back());
    }
    std::vector<std::vector<int>> calls_;
  };
  struct Case {
    std::vector<int> filled;  // of the source's three pipes, which get a byte
  };
  const Case cases[] = {{{0}}, {{2}}, {{0, 2}}, {{0, 1, 2}}};
  for (const Case &c : cases) {
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    Pipe pipes[3], other_pipe;
    Recorder source, other;
    runloop_add_source(loop, &source, kCFRunLoopDefaultMode);
    runloop_add_source(loop, &other, kCFRunLoopDefaultMode);
    for (const Pipe &p : pipes) ASSERT_TRUE(runloop_add_descriptor(loop, &source, p.read_end()));
    ASSERT_TRUE(runloop_add_descriptor(loop, &other, other_pipe.read_end()));

    // Filled before the run, so that one wait finds them all, beside
    // another source's descriptor that is named only to it.
    std::vector<int> expected;
    for (int i : c.filled) {
      pipes[i].put();
      expected.push_back(pipes[i].read_end());
    }
    std::ranges::sort(expected);
    other_pipe.put();
    ASSERT_TRUE(run_until(kCFRunLoopDefaultMode,
                          [&] { return !source.calls_.empty() && !other.calls_.empty(); }));
    // Nothing drains the pipes, so later waits find the same again.
    for (const auto &call : source.calls_) EXPECT_EQ(expected, call);
    for (const auto &call : other.calls_) EXPECT_EQ(std::vector<int>{other_pipe.read_end()}, call);

    for (const Pipe &p : pipes) runloop_remove_descriptor(loop, p.read_end());
    runloop_remove_descriptor(loop, other_pipe.read_end());
    runloop_remove_source(loop, &other);
    runloop_remove_source(loop, &source);
  }
}

// Another thread waits on the same descriptor, queued after the loop, as the
// layer's service thread does. Each byte goes to the loop while it waits,
// and to the other waiter while the loop does not run.
TEST(RunLoopDescriptors, TheWaitingLoopIsWokenAheadOfALaterExclusiveWaiter) {
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  Pipe pipe;
  ReadingSource source(pipe, loop);
  runloop_add_source(loop, &source, kCFRunLoopDefaultMode);
  ASSERT_TRUE(runloop_add_descriptor(loop, &source, pipe.read_end()));

  const int other = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(other, 0);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ASSERT_EQ(0, epoll_ctl(other, EPOLL_CTL_ADD, pipe.read_end(), &ev));
  std::atomic<bool> stop{false};
  std::atomic<int> taken_by_other{0};
  std::thread waiter([&] {
    while (!stop) {
      epoll_event ready;
      if (epoll_wait(other, &ready, 1, 20) != 1) continue;
      bool took = false;
      while (pipe.take()) {
        ++taken_by_other;
        took = true;
      }
      if (took) CFRunLoopStop(loop);
    }
  });

  // Both sides wait when the byte comes: the loop in its run, the waiter in
  // epoll_wait. Without the loop's claim both would wake and race for it.
  // Most, not all: a loaded machine may keep the loop from its wait in time.
  constexpr int kTrials = 20;
  for (int i = 0; i < kTrials; ++i) {
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pipe.put();
    });
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, kHangGuard, true);
    writer.join();
  }
  EXPECT_GE(source.taken(), kTrials * 3 / 4);
  EXPECT_EQ(kTrials, source.taken() + taken_by_other.load());

  // The loop not running: the wake-up goes on to the other waiter.
  const int before = taken_by_other.load();
  pipe.put();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (taken_by_other == before && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(before + 1, taken_by_other.load());

  stop = true;
  waiter.join();
  close(other);
  runloop_remove_descriptor(loop, pipe.read_end());
  runloop_remove_source(loop, &source);
}

}  // namespace

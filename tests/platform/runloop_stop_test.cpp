#include <gtest/gtest.h>
#include <platform/CoreFoundation.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "runloop/source.h"
#include "test_source.h"

namespace {

using platform::runloop_add_source;
using platform::runloop_remove_source;

// How long a test waits for a loop that should stop before calling it hung.
constexpr auto kHangGuard = std::chrono::seconds(10);

// A thread that keeps an idle source in the default mode, so that its runs
// last until they are stopped, and records how its runs end.
class LoopThread {
 public:
  template <typename Body>
  explicit LoopThread(Body body) {
    thread_ = std::thread([this, body] {
      CFRunLoopRef loop = CFRunLoopGetCurrent();
      runloop_add_source(loop, &idle_, kCFRunLoopDefaultMode);
      handle_.set_value({loop, pthread_self()});
      body();
      runloop_remove_source(loop, &idle_);
      done_.set_value();
    });
    const auto handle = handle_.get_future().get();
    loop_ = handle.first;
    native_ = handle.second;
  }
  ~LoopThread() {
    if (thread_.joinable()) thread_.join();
  }
  CFRunLoopRef loop() const { return loop_; }
  pthread_t native() const { return native_; }
  // False when the body did not end in time (the thread is then stopped for
  // good before it is joined).
  bool ended() {
    const bool in_time = done_future_.wait_for(kHangGuard) == std::future_status::ready;
    if (!in_time) CFRunLoopStop(loop_);
    return in_time;
  }

 private:
  TestSource idle_;
  std::promise<std::pair<CFRunLoopRef, pthread_t>> handle_;
  std::promise<void> done_;
  std::future<void> done_future_ = done_.get_future();
  CFRunLoopRef loop_ = nullptr;
  pthread_t native_{};
  std::thread thread_;
};

TEST(RunLoopStop, FromAnotherThreadEndsRun) {
  std::atomic<bool> returned{false};
  LoopThread thread([&] {
    CFRunLoopRun();
    returned = true;
  });
  CFRunLoopStop(thread.loop());
  EXPECT_TRUE(thread.ended());
  EXPECT_TRUE(returned);
}

TEST(RunLoopStop, RunInModeReportsStopped) {
  std::promise<CFRunLoopRunResult> result;
  LoopThread thread(
      [&] { result.set_value(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e10, false)); });
  CFRunLoopStop(thread.loop());
  ASSERT_TRUE(thread.ended());
  EXPECT_EQ(result.get_future().get(), kCFRunLoopRunStopped);
}

// CFRunLoopRun also ends when its mode loses its last source, even when
// another thread removes it while the loop sleeps.
TEST(RunLoopStop, RemovingTheLastSourceFromAnotherThreadEndsRun) {
  TestSource source;
  std::promise<CFRunLoopRef> loop_ready;
  std::promise<void> returned;
  std::promise<void> removed;
  std::thread thread([&] {
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    runloop_add_source(loop, &source, kCFRunLoopDefaultMode);
    loop_ready.set_value(loop);
    CFRunLoopRun();
    returned.set_value();
    removed.get_future().wait();  // the loop dies with its thread
  });
  CFRunLoopRef loop = loop_ready.get_future().get();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely asleep by now
  runloop_remove_source(loop, &source);
  removed.set_value();
  const bool ended = returned.get_future().wait_for(kHangGuard) == std::future_status::ready;
  if (!ended) CFRunLoopStop(loop);
  thread.join();
  EXPECT_TRUE(ended);
}

// A stop that comes before the run starts is kept for it, not lost.
TEST(RunLoopStop, StopBeforeRunIsKeptForTheNextRun) {
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  TestSource idle;
  runloop_add_source(loop, &idle, kCFRunLoopDefaultMode);
  CFRunLoopStop(loop);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false), kCFRunLoopRunStopped);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut)
      << "one stop ends one run";
  runloop_remove_source(loop, &idle);
}

TEST(RunLoopStop, StopEndsTheInnermostRunOnly) {
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  TestSource source;
  Mode nested("nested");
  runloop_add_source(loop, &source, kCFRunLoopDefaultMode);
  runloop_add_source(loop, &source, nested);
  CFRunLoopRunResult inner = kCFRunLoopRunFinished;
  source.on_perform([&](int) {
    CFRunLoopStop(loop);
    inner = CFRunLoopRunInMode(nested, 10, false);
  });
  platform::runloop_signal(loop, &source);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunHandledSource);
  EXPECT_EQ(inner, kCFRunLoopRunStopped);
  runloop_remove_source(loop, &source);
}

std::atomic<CFRunLoopRef> s_loop_to_stop{nullptr};

void stop_from_handler(int) { CFRunLoopStop(s_loop_to_stop.load()); }

// The stop arrives in a signal handler on the loop's own thread, interrupting
// its sleep, and is handled by the loop after the handler returns.
TEST(RunLoopStop, FromSignalHandler) {
  struct sigaction action {};
  action.sa_handler = stop_from_handler;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  std::atomic<bool> returned{false};
  LoopThread thread([&] {
    CFRunLoopRun();
    returned = true;
  });
  s_loop_to_stop = thread.loop();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely asleep by now
  ASSERT_EQ(pthread_kill(thread.native(), SIGUSR1), 0);
  EXPECT_TRUE(thread.ended());
  EXPECT_TRUE(returned);
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST(RunLoopStop, WakeUpAloneDoesNotEndRun) {
  std::promise<CFRunLoopRunResult> result;
  std::promise<void> woken;  // the thread, and so its loop, outlives the wake-ups
  LoopThread thread([&] {
    result.set_value(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.2, false));
    woken.get_future().wait();
  });
  for (int i = 0; i < 10; ++i) CFRunLoopWakeUp(thread.loop());
  woken.set_value();
  ASSERT_TRUE(thread.ended());
  EXPECT_EQ(result.get_future().get(), kCFRunLoopRunTimedOut);
}

// Null names no loop, not the caller's own: a stop kept for the caller's next
// run would end it at once.
TEST(RunLoopStop, NullLoopIsIgnored) {
  std::promise<CFRunLoopRunResult> result;
  LoopThread thread([&] {
    CFRunLoopStop(nullptr);
    CFRunLoopWakeUp(nullptr);
    result.set_value(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false));
  });
  ASSERT_TRUE(thread.ended());
  EXPECT_EQ(result.get_future().get(), kCFRunLoopRunTimedOut);
}

}  // namespace

// Making, starting, stopping and releasing streams: what is refused, what is
// freed, and what may be done from inside the callback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "stream_support.h"

namespace {

// A timed lock made of try_lock, which ThreadSanitizer follows (with GCC 12
// it misses try_lock_for's lock, then reports the unlock).
bool lock_within(std::mutex &mutex, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!mutex.try_lock()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void ignore(ConstFSEventStreamRef, void *, size_t, void *, const FSEventStreamEventFlags[],
            const FSEventStreamEventId[]) {}

CFArrayRef one_path(const char *path, CFStringRef *string) {
  *string = CFStringCreateWithCString(kCFAllocatorDefault, path, kCFStringEncodingUTF8);
  const void *values[] = {*string};
  return CFArrayCreate(kCFAllocatorDefault, values, 1, nullptr);
}

FSEventStreamRef create(const char *path, FSEventStreamCreateFlags flags,
                        FSEventStreamCallback cb = ignore) {
  CFStringRef s;
  CFArrayRef paths = one_path(path, &s);
  FSEventStreamRef stream = FSEventStreamCreate(kCFAllocatorDefault, cb, nullptr, paths,
                                                kFSEventStreamEventIdSinceNow, 0.1, flags);
  CFRelease(paths);
  CFRelease(s);
  return stream;
}

TEST(StreamCreate, RefusesWhatItCannotServe) {
  struct Case {
    const char *what;
    const char *path;
    FSEventStreamCreateFlags flags;
    FSEventStreamCallback cb;
  } cases[] = {
      {"empty path", "", 0, ignore},
      {"no callback", "/tmp", 0, nullptr},
  };
  for (const Case &c : cases) EXPECT_EQ(nullptr, create(c.path, c.flags, c.cb)) << c.what;
  CFArrayRef none = CFArrayCreate(kCFAllocatorDefault, nullptr, 0, nullptr);
  EXPECT_EQ(nullptr, FSEventStreamCreate(kCFAllocatorDefault, ignore, nullptr, none,
                                         kFSEventStreamEventIdSinceNow, 0.1, 0));
  CFRelease(none);
  EXPECT_EQ(nullptr, FSEventStreamCreate(kCFAllocatorDefault, ignore, nullptr, nullptr,
                                         kFSEventStreamEventIdSinceNow, 0.1, 0));
}

// Taken against the folder current at create, and reported absolute.
TEST(StreamCreate, RelativePathsAreResolvedAgainstTheCurrentFolder) {
  TempDir dir;
  make_dirs(dir / "sub");
  char *saved = getcwd(nullptr, 0);
  ASSERT_NE(nullptr, saved);
  int n = 0;
  for (const char *relative : {".", "sub/..", "./sub/../"}) {
    SCOPED_TRACE(relative);
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    Recorder r(relative, kFSEventStreamCreateFlagUseCFTypes);
    ASSERT_EQ(0, chdir("/"));
    ASSERT_TRUE(r.started());
    ASSERT_TRUE(r.wait_ready());
    CFArrayRef watched = FSEventStreamCopyPathsBeingWatched(r.stream());
    ASSERT_EQ(1, CFArrayGetCount(watched));
    EXPECT_STREQ(dir.path().c_str(),
                 CFStringGetCStringPtr(static_cast<CFStringRef>(CFArrayGetValueAtIndex(watched, 0)),
                                       kCFStringEncodingUTF8));
    CFRelease(watched);
    touch(dir / ("f" + std::to_string(n++)));
    EXPECT_TRUE(r.wait_for(dir.path() + "/"));
  }
  ASSERT_EQ(0, chdir(saved));
  std::free(saved);
}

TEST(StreamCreate, KeepsItsFlagsAndNamesItsBackendOnceStarted) {
  TempDir dir;
  const long live = platform_live_stream_count();
  constexpr FSEventStreamCreateFlags kFlags =
      kFSEventStreamCreateFlagUseCFTypes | kFSEventStreamCreateFlagNoDefer |
      kFSEventStreamCreateFlagWatchRoot | kFSEventStreamCreateFlagIgnoreSelf;
  FSEventStreamRef s = create(dir.path().c_str(), kFlags);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(live + 1, platform_live_stream_count());
  EXPECT_EQ(kFlags, platform_stream_create_flags(s));
  EXPECT_EQ(nullptr, platform_stream_backend(s));
  EXPECT_FALSE(FSEventStreamStart(s)) << "not scheduled yet";
  FSEventStreamScheduleWithRunLoop(s, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  ASSERT_TRUE(FSEventStreamStart(s));
  const std::string backend = platform_stream_backend(s) ? platform_stream_backend(s) : "";
  EXPECT_TRUE(backend == "inotify" || backend.starts_with("fanotify-")) << backend;
  FSEventStreamStop(s);
  FSEventStreamInvalidate(s);
  FSEventStreamRelease(s);
  EXPECT_EQ(live, platform_live_stream_count());
}

TEST(StreamCreate, CopiesTheContextAndReleasesItsInfo) {
  static int retained, released;
  retained = released = 0;
  FSEventStreamContext context{0, &retained,
                               [](const void *i) {
                                 ++retained;
                                 return i;
                               },
                               [](const void *) { ++released; }, nullptr};
  CFStringRef s;
  CFArrayRef paths = one_path("/tmp", &s);
  FSEventStreamRef stream = FSEventStreamCreate(kCFAllocatorDefault, ignore, &context, paths,
                                                kFSEventStreamEventIdSinceNow, 0.1, 0);
  context = {};  // the stream keeps its own copy
  CFRelease(paths);
  CFRelease(s);
  ASSERT_NE(nullptr, stream);
  EXPECT_EQ(1, retained);
  FSEventStreamRelease(stream);
  EXPECT_EQ(1, released);
}

TEST(StreamLifecycle, NoCallbackAfterStopReturns) {
  TempDir dir;
  Recorder r(dir.path(), kFSEventStreamCreateFlagNoDefer, 0.01);
  ASSERT_TRUE(r.wait_ready());
  touch(dir / "f");
  usleep(100000);  // delivered to the outbox, waiting for the loop
  FSEventStreamStop(r.stream());
  r.run_for(0.2);
  EXPECT_TRUE(r.batches().empty());
}

TEST(StreamLifecycle, StopAndReleaseFromInsideTheCallback) {
  TempDir dir;
  for (bool release : {false, true}) {
    Recorder r(dir.path(), kFSEventStreamCreateFlagNoDefer, 0.01);
    ASSERT_TRUE(r.wait_ready());
    r.on_batch([release](Recorder &self) {
      if (release)
        self.release();
      else
        FSEventStreamStop(self.stream());
    });
    touch(dir / ("f" + std::to_string(release)));
    ASSERT_TRUE(r.run_until([&] { return !r.batches().empty(); }));
    touch(dir / ("g" + std::to_string(release)));
    r.run_for(0.2);
    EXPECT_EQ(1u, r.batches().size());
  }
}

// A language binding's callback takes the interpreter's lock, which the
// thread stopping the stream holds: Stop, Invalidate and Release from that
// thread must go through while the callback waits, and the stream is freed
// only once the callback has returned.
TEST(StreamLifecycle, StopFromAnotherThreadNeverWaitsForTheCallback) {
  struct Shared {
    std::mutex interpreter;
    std::atomic<bool> armed{false}, entered{false}, stopped{false}, returned{false}, freed{false};
    bool got_lock = false, stop_went_first = false, freed_after_return = false;
    int callbacks = 0;
  };
  for (bool on_queue : {false, true}) {
    SCOPED_TRACE(on_queue ? "dispatch queue" : "run loop");
    TempDir dir;
    Shared shared;
    FSEventStreamContext context{0, &shared, nullptr,
                                 [](const void *info) {
                                   auto *s = static_cast<Shared *>(const_cast<void *>(info));
                                   s->freed_after_return = s->returned.load();
                                   s->freed = true;
                                 },
                                 nullptr};
    auto callback = [](ConstFSEventStreamRef, void *info, size_t, void *,
                       const FSEventStreamEventFlags[], const FSEventStreamEventId[]) {
      auto *s = static_cast<Shared *>(info);
      if (!s->armed || ++s->callbacks > 1) return;  // what came before the test's change
      s->entered = true;
      // Bounded, so that a stop that waits for the callback fails the test
      // rather than hanging it.
      s->got_lock = lock_within(s->interpreter, std::chrono::seconds(5));
      s->stop_went_first = s->stopped.load();
      if (s->got_lock) s->interpreter.unlock();
      s->returned = true;
    };
    CFStringRef path;
    CFArrayRef paths = one_path(dir.path().c_str(), &path);
    FSEventStreamRef stream =
        FSEventStreamCreate(kCFAllocatorDefault, callback, &context, paths,
                            kFSEventStreamEventIdSinceNow, 0.01, kFSEventStreamCreateFlagNoDefer);
    CFRelease(paths);
    CFRelease(path);
    ASSERT_NE(nullptr, stream);
    std::atomic<bool> started{false};
    dispatch_queue_t queue = on_queue ? dispatch_queue_create("stop-test", nullptr) : nullptr;
    std::thread loop([&] {
      if (queue)
        FSEventStreamSetDispatchQueue(stream, queue);
      else
        FSEventStreamScheduleWithRunLoop(stream, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
      started = FSEventStreamStart(stream);
      while (!shared.freed && !queue) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true);
    });
    for (int i = 0; i < 1000 && !started; ++i) usleep(10000);
    ASSERT_TRUE(started);
    for (int i = 0; i < 3000 && !platform_stream_is_ready(stream); ++i) usleep(10000);
    shared.interpreter.lock();
    shared.armed = true;
    touch(dir / "f");
    for (int i = 0; i < 1000 && !shared.entered; ++i) usleep(10000);
    EXPECT_TRUE(shared.entered);
    FSEventStreamStop(stream);
    FSEventStreamInvalidate(stream);
    FSEventStreamRelease(stream);
    shared.stopped = true;
    shared.interpreter.unlock();
    for (int i = 0; i < 1000 && !shared.freed; ++i) usleep(10000);
    loop.join();
    if (queue) dispatch_release(queue);
    EXPECT_TRUE(shared.got_lock);
    EXPECT_TRUE(shared.stop_went_first);
    EXPECT_TRUE(shared.freed);
    EXPECT_TRUE(shared.freed_after_return);
    EXPECT_EQ(1, shared.callbacks);
  }
}

// Every descriptor, watch and byte of a stream goes with it.
TEST(StreamLifecycle, ThousandsOfStreamsLeaveNothingBehind) {
  TempDir dir;
  for (int i = 0; i < 20; ++i) make_dirs(dir / ("d" + std::to_string(i)) + "/e");
  auto cycle = [&](int n) {
    for (int i = 0; i < n; ++i) {
      Recorder r(dir.path(), kFSEventStreamCreateFlagUseCFTypes | kFSEventStreamCreateFlagNoDefer |
                                 kFSEventStreamCreateFlagWatchRoot);
      ASSERT_TRUE(r.started());
      if (i % 2) {
        ASSERT_TRUE(r.wait_ready());
      }
      if (i % 10 == 0) {
        touch(dir / "d0/e/f" + std::to_string(n) + "_" + std::to_string(i));
        ASSERT_TRUE(r.wait_for(dir / "d0/e/"));
      }
    }
  };
  // Kernel instances are closed off the caller's thread, each after the
  // kernel's grace period, which a loaded machine stretches: the count is
  // taken once it has held for a second, and the second one may take its
  // time to come back down to it.
  auto settled_descriptors = [] {
    int now = open_descriptors();
    for (int unchanged = 0; unchanged < 20;) {
      usleep(50000);
      const int next = open_descriptors();
      unchanged = next == now ? unchanged + 1 : 0;
      now = next;
    }
    return now;
  };
  auto descriptors_back_to = [](int expected) {
    for (int wait = 0; wait < 600 && open_descriptors() > expected; ++wait) usleep(50000);
    return open_descriptors();
  };
  cycle(200);  // warms up the service thread, the allocator and the run loop
  const int fds = settled_descriptors();
  const long rss = resident_kib();
  const long live = platform_live_stream_count();
  cycle(3000);
  EXPECT_LE(descriptors_back_to(fds), fds);
  EXPECT_EQ(live, platform_live_stream_count());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Freed memory sits in the sanitizer's quarantine (or its per-thread
  // caches); the address sanitizer's leak check at exit counts the bytes instead.
  (void)rss;
#else
  EXPECT_LT(resident_kib() - rss, 4096) << "KiB grown";
#endif
}

}  // namespace

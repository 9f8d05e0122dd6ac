// How changes are gathered into batches: latency with and without NoDefer,
// the bound on what waits for delivery, and delivery only in the stream's mode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "stream_support.h"
#include "test_source.h"

namespace {

class StreamCoalescing : public ::testing::Test {
 protected:
  TempDir dir;
  std::string folder(const std::string &rel) const { return dir / rel + "/"; }
  void make(std::initializer_list<const char *> names) {
    for (const char *n : names) make_dirs(dir / n);
    settle();
  }
  // Folders made in the clock tick the stream starts in count as changed
  // during its crawl; these tests want a quiet start.
  static void settle() { wait_for_file_clock_tick(); }
  static std::vector<std::string> paths(const Batch &b) {
    std::vector<std::string> out;
    for (const Event &e : b) out.push_back(e.path);
    return out;
  }
};

// NoDefer: the first change after a quiet spell goes alone and at once (the
// latency, far longer than the hang guard, would otherwise hold it); changes
// right after it are gathered for the latency into one batch.
TEST_F(StreamCoalescing, NoDeferSendsTheFirstChangeAtOnceAndGathersTheNext) {
  make({"a", "b", "c"});
  Recorder r(dir.path(), kFSEventStreamCreateFlagNoDefer, 2.0);
  ASSERT_TRUE(r.wait_ready());
  touch(dir / "a/f");
  ASSERT_TRUE(r.run_until([&] { return !r.batches().empty(); }, 1.5));
  EXPECT_EQ(std::vector<std::string>{folder("a")}, paths(r.batches()[0]));
  touch(dir / "b/f");
  touch(dir / "c/f");
  touch(dir / "b/g");
  ASSERT_TRUE(r.run_until([&] { return r.batches().size() >= 2; }, 10));
  EXPECT_EQ((std::vector<std::string>{folder("b"), folder("c")}), paths(r.batches()[1]));
}

// Right after a gathered batch goes, the run loop's thread reads again: a
// change then, within the latency of that batch, is still gathered with the
// next rather than sent at once.
TEST_F(StreamCoalescing, NoDeferGathersWhatComesRightAfterAGatheredBatch) {
  make({"a", "b"});
  Recorder r(dir.path(), kFSEventStreamCreateFlagNoDefer, 1.0);
  ASSERT_TRUE(r.wait_ready());
  touch(dir / "a/f");
  ASSERT_TRUE(r.run_until([&] { return r.batches().size() >= 1; }));
  r.run_for(0.1);
  touch(dir / "b/f");
  ASSERT_TRUE(r.run_until([&] { return r.batches().size() >= 2; }));
  EXPECT_EQ(std::vector<std::string>{folder("b")}, paths(r.batches()[1]));
  touch(dir / "a/g");
  r.run_for(0.1);  // the run loop's thread reads it meanwhile
  touch(dir / "b/g");
  ASSERT_TRUE(r.run_until([&] { return r.batches().size() >= 3; }));
  EXPECT_EQ((std::vector<std::string>{folder("a"), folder("b")}), paths(r.batches()[2]));
}

// Without NoDefer the first change starts the timer; everything until it
// runs out goes in the same batch, in first-seen order.
TEST_F(StreamCoalescing, WithoutNoDeferTheFirstChangeStartsTheTimer) {
  make({"a", "b"});
  Recorder r(dir.path(), kFSEventStreamCreateFlagNone, 1.0);
  ASSERT_TRUE(r.wait_ready());
  touch(dir / "b/f");
  touch(dir / "a/f");
  touch(dir / "b/g");
  ASSERT_TRUE(r.run_until([&] { return !r.batches().empty(); }));
  EXPECT_EQ((std::vector<std::string>{folder("b"), folder("a")}), paths(r.batches()[0]));
  // A second burst after delivery makes a second batch of its own.
  touch(dir / "a/h");
  ASSERT_TRUE(r.run_until([&] { return r.batches().size() >= 2; }));
  EXPECT_EQ(std::vector<std::string>{folder("a")}, paths(r.batches()[1]));
}

TEST_F(StreamCoalescing, PathsAsCFStringsOrAsCStrings) {
  make({"s"});
  for (FSEventStreamCreateFlags flags :
       {kFSEventStreamCreateFlagUseCFTypes, kFSEventStreamCreateFlagNone}) {
    Recorder r(dir.path(), flags | kFSEventStreamCreateFlagNoDefer);
    ASSERT_TRUE(r.wait_ready());
    touch(dir / "s/f" + std::to_string(flags));
    EXPECT_TRUE(r.wait_for(folder("s"))) << flags;
  }
}

// A run loop that is not run lets changes pile up, one entry per folder, up
// to the cap; past it they collapse into one must-scan event for the root.
TEST_F(StreamCoalescing, PendingChangesPastTheCapCollapseIntoOneMustScan) {
  for (int i = 0; i < 30; ++i) make_dirs(dir / ("d" + std::to_string(i)));
  settle();
  platform_set_stream_pending_cap(10);
  Recorder r(dir.path(), kFSEventStreamCreateFlagNoDefer, 0.01);
  platform_set_stream_pending_cap(0);
  ASSERT_TRUE(r.wait_ready());
  for (int i = 0; i < 30; ++i) {
    touch(dir / ("d" + std::to_string(i)) + "/f");
    usleep(20000);  // several deliveries' worth, all waiting for the loop
  }
  // Whatever the service has not read yet joins them before the first delivery.
  FSEventStreamFlushSync(r.stream());
  ASSERT_TRUE(r.run_until([&] {
    return r.saw(dir.path() + "/",
                 kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped);
  }));
  EXPECT_EQ(1u, r.batches()[0].size());
  EXPECT_EQ(kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped,
            r.batches()[0][0].flags);
}

// A root that is a file collapses, at the cap, to a must-scan event named as
// the file is (no folder's slash), typed as it at file level; a folder root
// beside it keeps its slash. The flush reads both changes at once, so the
// second one meets the first in the capped set.
TEST_F(StreamCoalescing, PastTheCapAFileRootIsNamedAsTheFile) {
  constexpr FSEventStreamEventFlags kLost =
      kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped;
  constexpr FSEventStreamEventFlags kTypes =
      kFSEventStreamEventFlagItemIsFile | kFSEventStreamEventFlagItemIsDir |
      kFSEventStreamEventFlagItemIsSymlink | kFSEventStreamEventFlagItemIsHardlink;
  const std::string file = dir / "f";
  touch(file);
  make({"s"});
  for (FSEventStreamCreateFlags level :
       {kFSEventStreamCreateFlagNone, kFSEventStreamCreateFlagFileEvents}) {
    SCOPED_TRACE(level ? "file level" : "folder level");
    platform_set_stream_pending_cap(1);
    Recorder r(std::vector<std::string>{file, dir / "s"}, kFSEventStreamCreateFlagNoDefer | level,
               0.01);
    platform_set_stream_pending_cap(0);
    ASSERT_TRUE(r.wait_ready());
    std::ofstream(file, std::ios::app) << "x" << std::flush;
    touch(dir / "s/g" + std::to_string(level));
    FSEventStreamFlushSync(r.stream());
    ASSERT_TRUE(r.run_until([&] { return r.saw(file, kLost) && r.saw(folder("s"), kLost); }));
    for (const Event &e : r.events()) {
      EXPECT_NE(file + "/", e.path);
      if (e.path == file) {
        EXPECT_EQ(level ? FSEventStreamEventFlags{kFSEventStreamEventFlagItemIsFile} : 0u,
                  e.flags & kTypes)
            << e.flags;
      }
    }
  }
}

TEST_F(StreamCoalescing, NothingIsDeliveredWhileTheLoopRunsAnotherMode) {
  make({"m"});
  Mode other("other-mode");
  TestSource keeps_other_mode_alive;
  platform::runloop_add_source(CFRunLoopGetCurrent(), &keeps_other_mode_alive, other);
  Recorder r(dir.path(), kFSEventStreamCreateFlagNoDefer, 0.01);
  ASSERT_TRUE(r.wait_ready());
  touch(dir / "m/f");
  r.run_for(0.5, other);
  EXPECT_TRUE(r.batches().empty());
  EXPECT_TRUE(r.wait_for(folder("m")));
  platform::runloop_remove_source(CFRunLoopGetCurrent(), &keeps_other_mode_alive);
}

TEST_F(StreamCoalescing, DeliversOnlyOnTheThreadOfItsRunLoop) {
  make({"t"});
  std::thread::id delivered_on;
  Recorder r(dir.path(), kFSEventStreamCreateFlagNoDefer, 0.01);
  r.on_batch([&](Recorder &) { delivered_on = std::this_thread::get_id(); });
  ASSERT_TRUE(r.wait_ready());
  touch(dir / "t/f");
  ASSERT_TRUE(r.wait_for(folder("t")));
  EXPECT_EQ(std::this_thread::get_id(), delivered_on);
}

}  // namespace

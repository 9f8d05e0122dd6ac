// Starting a stream: on several folders at once, without the kernel
// instances it needs (and what it gives back then), and again after a stop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "stream_support.h"

namespace {

constexpr FSEventStreamCreateFlags kFlags =
    kFSEventStreamCreateFlagUseCFTypes | kFSEventStreamCreateFlagNoDefer;

bool forced_whole_file_system() {
  const char *backend = std::getenv("DIRSENTRY_BACKEND");
  return backend && std::string(backend) == "fanotify-filesystem";
}

}  // namespace

TEST(StreamStart, EveryFolderOfASeveralFolderStreamIsWatched) {
  TempDir dir;
  make_dirs(dir / "a/deep");
  make_dirs(dir / "b");
  Recorder r({dir / "a", dir / "b"}, kFlags);
  ASSERT_TRUE(r.wait_ready());
  touch(dir / "a/deep/f");
  touch(dir / "b/f");
  EXPECT_TRUE(r.wait_for(dir / "a/deep/"));
  EXPECT_TRUE(r.wait_for(dir / "b/"));
  touch(dir / "elsewhere");
  r.run_for(0.2);
  for (const Event &e : r.events())
    EXPECT_TRUE(e.path.rfind(dir / "a/", 0) == 0 || e.path.rfind(dir / "b/", 0) == 0) << e.path;
}

// With no inotify instance left the start fails; with one, the stream starts
// on both folders (the process has one instance for all), delivers, and
// gives it back when it goes. As another user, in a process of its own
// (kernel_limits_probe.cpp).
TEST(StreamStart, WithoutKernelInstancesItFailsAndGivesBackWhatItTook) {
  if (forced_whole_file_system()) GTEST_SKIP() << "a privileged backend; the test drops privilege";
  TempDir dir;
  make_dirs(dir / "a");
  make_dirs(dir / "b");
  chmod(dir.path().c_str(), 0777);
  for (const char *f : {"a", "b"}) chmod((dir / f).c_str(), 0777);
  EXPECT_EQ("", run_as_another_user({KERNEL_LIMITS_PROBE, "instances", dir / "a", dir / "b"}));
}

// At the fanotify group limit a stream falls back to inotify at once, not
// after waiting for groups to come free, and the limit is said once.
TEST(StreamStart, AtTheGroupLimitStreamsFallBackAtOnceAndSaySoOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  TempDir dir;
  chmod(dir.path().c_str(), 0777);
  EXPECT_EQ("", run_as_another_user({KERNEL_LIMITS_PROBE, "groups", dir.path()}));
}

TEST(StreamStart, AStoppedStreamStartsAgainAndDelivers) {
  TempDir dir;
  make_dirs(dir / "d");
  Recorder r(dir.path(), kFlags);
  ASSERT_TRUE(r.wait_ready());
  EXPECT_FALSE(FSEventStreamStart(r.stream())) << "already started";
  FSEventStreamStop(r.stream());
  touch(dir / "d/while-stopped");
  ASSERT_TRUE(FSEventStreamStart(r.stream()));
  ASSERT_TRUE(r.run_until([&] { return platform_stream_is_ready(r.stream()); }, 30));
  r.clear();
  touch(dir / "d/after");
  EXPECT_TRUE(r.wait_for(dir / "d/"));
}

// Start returns once the tree is watched: a rename made the moment it
// returns, deep in a wide tree, comes out as a rename of the file, not as a
// must-scan of a folder the crawl had not reached.
TEST(StreamStart, ARenameRightAfterStartIsDeliveredAsARename) {
  TempDir dir;
  std::string deep = dir.path();
  for (int i = 0; i < 30; ++i) deep += "/d" + std::to_string(i);
  make_dirs(deep);
  for (int i = 0; i < 300; ++i) make_dirs(dir / ("wide" + std::to_string(i)));
  touch(deep + "/f0");
  // Made in the clock tick the stream starts in, the tree would count as
  // changed during the crawl.
  wait_for_file_clock_tick();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string from = deep + "/f" + std::to_string(round);
    const std::string to = deep + "/f" + std::to_string(round + 1);
    Recorder r(dir.path(), kFSEventStreamCreateFlagFileEvents, 0.05);
    ASSERT_TRUE(r.started());
    EXPECT_TRUE(platform_stream_is_ready(r.stream()));
    ASSERT_EQ(0, std::rename(from.c_str(), to.c_str()));
    EXPECT_TRUE(r.wait_for(to, kFSEventStreamEventFlagItemRenamed));
    r.run_for(0.1);
    EXPECT_TRUE(r.saw(from, kFSEventStreamEventFlagItemRenamed));
    for (const Event &e : r.events())
      EXPECT_FALSE(e.flags & kFSEventStreamEventFlagMustScanSubDirs) << e.path;
  }
}

// What a tool that reports readiness itself asks for: Start at once.
TEST(StreamStart, StartWaitZeroReturnsBeforeTheTreeIsWatched) {
  TempDir dir;
  for (int i = 0; i < 2000; ++i) make_dirs(dir / ("f" + std::to_string(i)));
  platform_set_stream_start_wait(0);
  Recorder at_once(dir.path(), 0);
  const bool ready_at_once = platform_stream_is_ready(at_once.stream());
  platform_set_stream_start_wait(-1);
  ASSERT_TRUE(at_once.started());
  EXPECT_TRUE(at_once.wait_ready());
  Recorder waited(dir.path(), 0);
  EXPECT_TRUE(platform_stream_is_ready(waited.stream()));
  // Whole-file-system marks are ready at once anyway.
  if (!forced_whole_file_system() &&
      std::string(platform_stream_backend(at_once.stream())) != "fanotify-filesystem") {
    EXPECT_FALSE(ready_at_once);
  }
}

// Folders moved between the two ends of a wide tree while the crawl that
// began at the start is still under way are watched where they went.
TEST(StreamStart, FoldersRenamedDuringTheCrawlAreWatchedWhereTheyWent) {
  constexpr int kPerEnd = 1500, kMoves = 30;
  TempDir dir;
  for (int i = 0; i < kPerEnd; ++i) {
    make_dirs(dir / ("a/x" + std::to_string(i)));
    make_dirs(dir / ("b/y" + std::to_string(i)));
  }
  wait_for_file_clock_tick();  // out of the clock tick the stream starts in
  platform_set_stream_start_wait(0);
  Recorder r(dir.path(), kFlags);
  platform_set_stream_start_wait(-1);
  ASSERT_TRUE(r.started());
  std::vector<std::string> moved;
  for (int i = 0; i < kMoves; ++i) {
    const int from = i * (kPerEnd / kMoves);
    moved.push_back(dir / ("b/from-a" + std::to_string(i)));
    ASSERT_EQ(0, std::rename((dir / ("a/x" + std::to_string(from))).c_str(), moved.back().c_str()));
    moved.push_back(dir / ("a/from-b" + std::to_string(i)));
    ASSERT_EQ(0, std::rename((dir / ("b/y" + std::to_string(from))).c_str(), moved.back().c_str()));
  }
  ASSERT_TRUE(r.wait_ready());
  r.run_for(0.1);
  r.clear();
  for (const std::string &folder : moved) touch(folder + "/f");
  std::vector<std::string> unheard = moved;
  r.run_until([&] {
    std::erase_if(unheard, [&](const std::string &folder) { return r.saw(folder + "/"); });
    return unheard.empty();
  });
  EXPECT_TRUE(unheard.empty()) << unheard.size() << " of " << moved.size()
                               << " moved folders unwatched, first " << unheard.front();
}

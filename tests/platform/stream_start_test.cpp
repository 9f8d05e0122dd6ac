// Starting a stream: on several folders at once, without the kernel
// instances it needs (and what it gives back then), and again after a stop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

// With no inotify instance left the start fails; with one, the first folder
// starts and the second cannot, and the first gives its instance back; with
// two, the same stream starts and delivers. As another user, in a process of
// its own (kernel_limits_probe.cpp).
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

// Starting a stream: on several folders at once, without the kernel
// instances it needs (and what it gives back then), and again after a stop.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "stream_support.h"

namespace {

constexpr FSEventStreamCreateFlags kFlags =
    kFSEventStreamCreateFlagUseCFTypes | kFSEventStreamCreateFlagNoDefer;

// Takes this user's inotify instances until the kernel refuses one.
struct HeldInstances {
  std::vector<int> fds;
  int refusal = 0;
  HeldInstances() {
    for (;;) {
      int fd = inotify_init1(IN_CLOEXEC);
      if (fd < 0) {
        refusal = errno;
        return;
      }
      fds.push_back(fd);
    }
  }
  ~HeldInstances() {
    for (int fd : fds) close(fd);
  }
  void give_back_one() {
    close(fds.back());
    fds.pop_back();
  }
};

// Waits for an instance to be free again: streams close theirs off the
// caller's thread.
bool an_instance_comes_free() {
  for (int wait = 0; wait < 400; ++wait) {
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    usleep(25000);
  }
  return false;
}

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
// two, the same stream starts and delivers.
TEST(StreamStart, WithoutKernelInstancesItFailsAndGivesBackWhatItTook) {
  if (forced_whole_file_system()) GTEST_SKIP() << "a privileged backend; the test drops privilege";
  TempDir dir;
  make_dirs(dir / "a");
  make_dirs(dir / "b");
  chmod(dir.path().c_str(), 0777);
  for (const char *f : {"a", "b"}) chmod((dir / f).c_str(), 0777);
  const std::string verdict = as_another_user([&]() -> std::string {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    HeldInstances held;
    if (held.refusal != EMFILE)
      return "instances refused with errno " + std::to_string(held.refusal);
    {
      Recorder none({dir / "a", dir / "b"}, kFlags);
      if (!none.stream()) return "no stream made";
      if (none.started()) return "started without any instance";
    }
    held.give_back_one();
    Recorder r({dir / "a", dir / "b"}, kFlags);
    if (r.started()) return "started on one instance";
    if (!an_instance_comes_free()) return "the first folder's instance was kept";
    held.give_back_one();
    if (!FSEventStreamStart(r.stream())) return "no second start with two instances";
    if (!r.wait_ready()) return "never ready";
    touch(dir / "a/f");
    touch(dir / "b/f");
    if (!r.wait_for(dir / "a/") || !r.wait_for(dir / "b/")) return "a change went unreported";
    return "";
  });
  EXPECT_EQ("", verdict);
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

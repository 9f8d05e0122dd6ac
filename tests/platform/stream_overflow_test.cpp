// Lost events are never silent: a kernel queue overflow, and a folder that
// cannot be watched, are reported as must-scan-subdirs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "stream_support.h"

namespace {

constexpr FSEventStreamEventFlags kKernelDropped =
    kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagKernelDropped;
constexpr FSEventStreamEventFlags kUserDropped =
    kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped;

// The kernel's queue length for new inotify instances, lowered while a
// stream starts and put back at once.
class QueueLimit {
 public:
  explicit QueueLimit(int events) {
    std::ifstream in(kPath);
    in >> saved_;
    std::ofstream out(kPath);
    ok_ = bool(out << events << std::endl);
  }
  ~QueueLimit() {
    if (saved_ > 0) std::ofstream(kPath) << saved_ << std::endl;
  }
  bool ok() const { return ok_; }

 private:
  static constexpr const char *kPath = "/proc/sys/fs/inotify/max_queued_events";
  int saved_ = 0;
  bool ok_ = false;
};

// For folder-level and file-level streams alike.
TEST(StreamOverflow, AKernelQueueOverflowIsReportedForTheRootAndRecovered) {
  for (FSEventStreamCreateFlags level : {0u, unsigned(kFSEventStreamCreateFlagFileEvents)}) {
    SCOPED_TRACE(level ? "file level" : "folder level");
    TempDir dir;
    for (int i = 0; i < 8; ++i) make_dirs(dir / ("d" + std::to_string(i)));
    std::unique_ptr<Recorder> r;
    {
      QueueLimit limit(8);
      if (!limit.ok()) GTEST_SKIP() << "needs root to lower the kernel's queue length";
      r = std::make_unique<Recorder>(dir.path(), kFSEventStreamCreateFlagNoDefer | level, 0.01);
    }
    ASSERT_TRUE(r->wait_ready());
    if (std::string_view(platform_stream_backend(r->stream())) != "inotify")
      GTEST_SKIP() << "the queue lowered here is inotify's";
    // Faster than the service can read: sooner or later the queue of eight overflows.
    int round = 0;
    ASSERT_TRUE(r->run_until(
        [&] {
          for (int i = 0; i < 2000; ++i)
            touch(dir / ("d" + std::to_string(i % 8)) + "/f" + std::to_string(round * 2000 + i));
          ++round;
          return r->saw(dir.path() + "/", kKernelDropped);
        },
        20));
    // The re-crawl picks up a folder made while events were being dropped,
    // and, for a file-level stream, what is in it.
    make_dirs(dir / "d0/late");
    touch(dir / "d0/late/f");
    if (level)
      EXPECT_TRUE(r->wait_for(dir / "d0/late/f", kFSEventStreamEventFlagItemCreated));
    else
      EXPECT_TRUE(r->wait_for(dir / "d0/late/"));
  }
}

// A folder the stream may not read: reported once as must-scan, the rest of
// the tree still watched. Run in a helper process, as an unprivileged user
// when the tests run as root.
TEST(StreamOverflow, AnUnwatchableFolderIsReportedAndTheRestStillWorks) {
  TempDir dir;
  make_dirs(dir / "open/deeper");
  chmod((dir / "open/deeper").c_str(), 0777);  // the helper writes there
  make_dirs(dir / "locked/inside");
  chmod(dir.path().c_str(), 0755);
  chmod((dir / "locked").c_str(), 0);
  int out[2];
  ASSERT_EQ(0, pipe(out));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], 1);
    if (getuid() == 0) {
      const passwd *nobody = getpwnam("nobody");
      if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
    }
    execl(STREAM_PROBE, STREAM_PROBE, dir.path().c_str(), (dir / "open/deeper/f").c_str(), nullptr);
    _exit(4);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  chmod((dir / "locked").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  ASSERT_EQ(0, WEXITSTATUS(status)) << text;
  char line[64];
  std::snprintf(line, sizeof line, " 0x%x\n", kUserDropped);
  EXPECT_NE(std::string::npos, text.find(dir / "locked/" + line)) << text;
  EXPECT_NE(std::string::npos, text.find(dir / "open/deeper/ 0x0\n")) << text;
  EXPECT_EQ(std::string::npos, text.find("inside")) << text;
  EXPECT_NE(std::string::npos, text.find("unwatched 1, 1 for want of access\n")) << text;
}

// Out of watches (or marks) part way through the crawl: the folders left
// unwatched are reported as must-scan, user-dropped, and what is watched
// still reports. In a user namespace of its own, whose count starts at
// nothing and whose limits are lowered for it alone, in a process of its own
// (kernel_limits_probe.cpp).
TEST(StreamOverflow, RunningOutOfWatchesIsReportedForTheFoldersLeftOut) {
  const char *forced = std::getenv("DIRSENTRY_BACKEND");
  if (forced && std::string(forced) == "fanotify-filesystem")
    GTEST_SKIP() << "a whole-file-system mark takes no watch per folder";
  TempDir dir;
  chmod(dir.path().c_str(), 0777);
  for (int i = 0; i < 30; ++i) make_dirs(dir / ("d" + std::to_string(i)));
  const std::string verdict =
      run_in_user_namespace({KERNEL_LIMITS_PROBE, "watches", dir.path()},
                            {{"max_inotify_watches", 12}, {"max_fanotify_marks", 12}});
  if (geteuid() != 0 && verdict == "cannot make a user namespace")
    GTEST_SKIP() << "this kernel lets only root make user namespaces";
  EXPECT_EQ("", verdict);
}

}  // namespace

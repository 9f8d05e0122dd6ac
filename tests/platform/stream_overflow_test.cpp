// Lost events are never silent: a kernel queue overflow, and a folder that
// cannot be watched, are reported as must-scan-subdirs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "environment_setting.h"
#include "stream_support.h"

namespace {

constexpr FSEventStreamEventFlags kKernelDropped =
    kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagKernelDropped;
constexpr FSEventStreamEventFlags kUserDropped =
    kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped;

constexpr const char *kInotifyQueue = "/proc/sys/fs/inotify/max_queued_events";
constexpr const char *kFanotifyQueue = "/proc/sys/fs/fanotify/max_queued_events";

// The kernel's queue length for new inotify instances (or fanotify groups),
// lowered while a stream starts and put back at once.
class QueueLimit {
 public:
  QueueLimit(const char *path, int events) : path_(path) {
    std::ifstream in(path_);
    in >> saved_;
    std::ofstream out(path_);
    ok_ = bool(out << events << std::endl);
  }
  ~QueueLimit() {
    if (saved_ > 0) std::ofstream(path_) << saved_ << std::endl;
  }
  bool ok() const { return ok_; }

 private:
  const char *path_;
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
      QueueLimit limit(kInotifyQueue, 8);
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

// A root that is a file: what its overflow lost is told under the file's
// path, as its changes are (no folder's slash), typed as the file at file
// level, and the file is still watched afterwards. On every backend (each
// one's queue is short for the stream), for a tree's stream and a single
// folder's (as the command line watches a file).
TEST(StreamOverflow, AKernelQueueOverflowOfAFileRootNamesTheFile) {
  constexpr FSEventStreamEventFlags kTypes =
      kFSEventStreamEventFlagItemIsFile | kFSEventStreamEventFlagItemIsDir |
      kFSEventStreamEventFlagItemIsSymlink | kFSEventStreamEventFlagItemIsHardlink;
  for (int variant = 0; variant < 4; ++variant) {
    const FSEventStreamCreateFlags level = variant & 1 ? kFSEventStreamCreateFlagFileEvents : 0;
    const bool single = variant & 2;
    SCOPED_TRACE(level ? "file level" : "folder level");
    SCOPED_TRACE(single ? "single folder" : "tree");
    TempDir dir;
    const std::string file = dir / "f";
    touch(file);
    wait_for_file_clock_tick();
    std::unique_ptr<Recorder> r;
    {
      EnvironmentSetting bounded("DIRSENTRY_FANOTIFY_QUEUE", "bounded");
      QueueLimit inotify(kInotifyQueue, 8);
      QueueLimit fanotify(kFanotifyQueue, 8);
      if (!inotify.ok() || !fanotify.ok()) GTEST_SKIP() << "needs root to lower the queues";
      r = std::make_unique<Recorder>(
          file, kFSEventStreamCreateFlagNoDefer | level, 0.01, nullptr,
          [&](FSEventStreamRef s) { platform_stream_set_single_folder(s, single); });
    }
    ASSERT_TRUE(r->wait_ready());
    const auto lost = [](const Event &e) { return (e.flags & kKernelDropped) == kKernelDropped; };
    // The file's folder is watched for the file: its other entries fill the queue.
    int round = 0;
    ASSERT_TRUE(r->run_until(
        [&] {
          for (int i = 0; i < 500; ++i) touch(dir / ("g" + std::to_string(round * 500 + i)));
          ++round;
          const std::vector<Event> events = r->events();
          return std::any_of(events.begin(), events.end(), lost);
        },
        20));
    r->run_for(0.3);
    for (const Event &e : r->events()) {
      EXPECT_EQ(file, e.path) << "only the file is told of";
      const FSEventStreamEventFlags type = level ? kFSEventStreamEventFlagItemIsFile : 0;
      if (lost(e)) {
        EXPECT_EQ(type, e.flags & kTypes) << e.flags;
      }
    }
    r->clear();
    std::ofstream(file, std::ios::app) << "x" << std::flush;
    EXPECT_TRUE(r->wait_for(file, level ? kFSEventStreamEventFlagItemModified : 0));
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

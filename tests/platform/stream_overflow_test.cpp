// Lost events are never silent: a kernel queue overflow, and a folder that
// cannot be watched, are reported as must-scan-subdirs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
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

void ignore(ConstFSEventStreamRef, void *, size_t, void *, const FSEventStreamEventFlags[],
            const FSEventStreamEventId[]) {}

// A stream that tells no one, on the calling thread's run loop (which need
// not run), started; null when it did not start.
FSEventStreamRef make_stream(const std::string &folder, FSEventStreamCreateFlags flags) {
  CFStringRef path =
      CFStringCreateWithCString(kCFAllocatorDefault, folder.c_str(), kCFStringEncodingUTF8);
  const void *values[] = {path};
  CFArrayRef paths = CFArrayCreate(kCFAllocatorDefault, values, 1, &kCFTypeArrayCallBacks);
  FSEventStreamRef stream = FSEventStreamCreate(kCFAllocatorDefault, ignore, nullptr, paths,
                                                kFSEventStreamEventIdSinceNow, 0.05, flags);
  CFRelease(paths);
  CFRelease(path);
  FSEventStreamScheduleWithRunLoop(stream, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  if (FSEventStreamStart(stream)) return stream;
  FSEventStreamInvalidate(stream);
  FSEventStreamRelease(stream);
  return nullptr;
}

void end_stream(FSEventStreamRef stream) {
  FSEventStreamStop(stream);
  FSEventStreamInvalidate(stream);
  FSEventStreamRelease(stream);
}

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

// A stream stopping while another goes on, the two sharing the process's
// inotify instance and, inside the one's tree, the kernel's watches of the
// other's: the one that goes on hears every change in its tree, made while
// the other stops and after, and no rescan, though more watches go than the
// instance's queue (short here) has room for the news of.
TEST(StreamOverflow, AKernelQueueOverflowNeverComesOfAnotherStreamStopping) {
  constexpr int kFolders = 3000;
  TempDir dir;
  std::vector<std::string> mine;  // the folders of the stream that goes on
  {
    std::deque<std::string> open{dir.path()};
    for (int made = 0; made < kFolders;) {
      const std::string parent = open.front();
      open.pop_front();
      for (int i = 0; i < 10 && made < kFolders; ++i, ++made) {
        open.push_back(parent + "/" + std::to_string(i));
        ASSERT_EQ(0, mkdir(open.back().c_str(), 0755)) << open.back();
        if (open.back().rfind(dir / "0", 0) == 0) mine.push_back(open.back());
      }
    }
  }
  wait_for_file_clock_tick();
  std::atomic<int> step{0};  // 1: the big stream is watching; 2: stop it; 3: stopped
  std::atomic<bool> skipped{false};
  std::thread owner([&] {
    FSEventStreamRef big = nullptr;
    {
      // The process's instance is made by its first stream, with this queue.
      QueueLimit limit(kInotifyQueue, 1024);
      skipped = !limit.ok();
      if (!skipped) big = make_stream(dir.path(), kFSEventStreamCreateFlagNoDefer);
    }
    step = big ? 1 : 3;
    while (step == 1) usleep(1000);
    if (big) end_stream(big);
    step = 3;
  });
  while (step == 0) usleep(1000);
  if (skipped) {
    owner.join();
    GTEST_SKIP() << "needs root to lower the queue";
  }
  Recorder r(dir / "0", kFSEventStreamCreateFlagNoDefer, 0.02);
  ASSERT_TRUE(r.wait_ready());
  if (std::string_view(platform_stream_backend(r.stream())) != "inotify") {
    step = 2;
    owner.join();
    GTEST_SKIP() << "a watch per folder is inotify's";
  }
  r.run_for(0.1);
  r.clear();
  step = 2;
  std::size_t told = 0;  // folders changed while it stopped, then all the others
  for (; step != 3 && told < mine.size(); ++told) {
    touch(mine[told] + "/while");
    r.run_for(0.001);
  }
  owner.join();
  for (std::size_t i = told; i < mine.size(); ++i) touch(mine[i] + "/after");
  EXPECT_TRUE(r.run_until([&] {
    for (const std::string &folder : mine)
      if (!r.saw(folder + "/")) return false;
    return true;
  })) << told
      << " changed while it stopped";
  for (const Event &e : r.events())
    EXPECT_EQ(0u, e.flags & kFSEventStreamEventFlagMustScanSubDirs) << e.path;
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

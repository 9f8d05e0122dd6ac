// A stream whose folders are quiet wakes none of the layer's threads, also
// once a change it gathered has been delivered: nothing is left armed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "stream_support.h"

namespace {

// Times this process's threads other than the caller's were put on a CPU,
// from their schedstat (the third field counts a thread's runs).
long other_threads_runs() {
  const std::string self = std::to_string(syscall(SYS_gettid));
  long runs = 0;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    unsigned long long on_cpu = 0, waited = 0;
    long count = 0;
    if (std::ifstream(task.path() / "schedstat") >> on_cpu >> waited >> count) runs += count;
  }
  return runs;
}

// Whether the mount table changed since it was opened: the service wakes for
// that, rightly, and other programs on the machine may mount meanwhile.
class MountTableChanges {
 public:
  MountTableChanges() : fd_(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {
    char buffer[4096];
    while (fd_ >= 0 && read(fd_, buffer, sizeof buffer) > 0) {
    }
  }
  ~MountTableChanges() {
    if (fd_ >= 0) close(fd_);
  }
  bool seen() const {
    pollfd p{fd_, POLLPRI, 0};
    return fd_ < 0 || (poll(&p, 1, 0) == 1 && (p.revents & (POLLPRI | POLLERR)) != 0);
  }

 private:
  int fd_;
};

// Under a whole-file-system mark every write on the file system is a record to
// look at: only the backends that watch the folders themselves can be quiet.
bool watches_folders_only() {
  const char *backend = std::getenv("DIRSENTRY_BACKEND");
  return backend &&
         (std::strcmp(backend, "inotify") == 0 || std::strcmp(backend, "fanotify-marks") == 0);
}

// The second change comes within the latency of the first batch: the service
// gathers it and delivers it when the latency is over. After that nothing is
// due, and no thread has anything to wake for, the hand-back of the reads to
// the run loop's thread included.
TEST(StreamIdle, NoThreadWakesOnceAGatheredBatchHasGone) {
  if (!watches_folders_only())
    GTEST_SKIP() << "a whole-file-system mark hears the whole file system";
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP()
      << "the thread sanitizer's own thread, started with the first thread, wakes on its own";
#endif
  TempDir dir;
  // One level down: files made and removed beside a root are heard by its folder.
  const std::string root = dir / "w";
  make_dirs(root + "/a");
  make_dirs(root + "/b");
  wait_for_file_clock_tick();
  Recorder r(root, kFSEventStreamCreateFlagNoDefer, 0.3);
  ASSERT_TRUE(r.wait_ready());
  touch(root + "/a/f");
  ASSERT_TRUE(r.run_until([&] { return r.batches().size() >= 1; }));
  r.run_for(0.1);
  touch(root + "/b/f");
  ASSERT_TRUE(r.run_until([&] { return r.saw(root + "/b/"); }));
  // A mount elsewhere rightly wakes the service: the quiet spell is looked at
  // again then, and the first one's leftovers may go unseen, never a fault.
  long woken = -1;
  for (int attempt = 0; attempt < 5 && woken < 0; ++attempt) {
    MountTableChanges mounts;
    const long before = other_threads_runs();
    r.run_for(0.5);
    const long runs = other_threads_runs() - before;
    if (!mounts.seen()) woken = runs;
  }
  if (woken < 0) GTEST_SKIP() << "the mount table kept changing";
  EXPECT_EQ(0, woken);
  // The reads are the run loop's again: a change after the quiet spell goes at once.
  touch(root + "/a/g");
  ASSERT_TRUE(r.run_until([&] { return r.batches().size() >= 3; }));
  EXPECT_EQ(root + "/a/", r.batches()[2].at(0).path);
}

}  // namespace

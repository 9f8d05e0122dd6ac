// What stopping a big stream costs the other streams of the process, which
// share its inotify instance: one stream on a small folder (latency 0, so
// each change is told at once), run on this thread's loop, and one on a
// balanced tree (fan-out 10) of FOLDERS folders, started and stopped on a
// thread of its own. In each round a writer thread writes a byte into the
// small folder every 10 ms, 20 times while the process is quiet, then for
// as long as the big stream's stop lasts; each write's latency runs until
// the small stream's callback is next called with the folder. The small
// stream's rescans (an overflow of the shared queue) are counted. Medians
// and worst cases over every round. The inotify backend is forced: the
// others hold no watch per folder.
//   stop_hold_bench [FOLDERS [ROUNDS]]
#include <fcntl.h>
#include <platform/control.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "make_tree.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the small stream has heard: when its folder was told, and rescans.
struct Heard {
  std::string folder;  // its event path
  std::mutex mutex;
  std::vector<Clock::time_point> told;
  int rescans = 0;
};

void on_small(ConstFSEventStreamRef, void *info, size_t count, void *paths,
              const FSEventStreamEventFlags flags[], const FSEventStreamEventId[]) {
  auto *heard = static_cast<Heard *>(info);
  char **names = static_cast<char **>(paths);
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(heard->mutex);
  for (size_t i = 0; i < count; ++i) {
    if (flags[i] & kFSEventStreamEventFlagMustScanSubDirs) ++heard->rescans;
    if (heard->folder == names[i]) heard->told.push_back(now);
  }
}

void ignore(ConstFSEventStreamRef, void *, size_t, void *, const FSEventStreamEventFlags[],
            const FSEventStreamEventId[]) {}

FSEventStreamRef make_stream(const std::string &folder, FSEventStreamCallback callback, void *info,
                             CFTimeInterval latency) {
  CFStringRef path =
      CFStringCreateWithCString(kCFAllocatorDefault, folder.c_str(), kCFStringEncodingUTF8);
  const void *values[] = {path};
  CFArrayRef paths = CFArrayCreate(kCFAllocatorDefault, values, 1, &kCFTypeArrayCallBacks);
  FSEventStreamContext context{0, info, nullptr, nullptr, nullptr};
  FSEventStreamRef stream =
      FSEventStreamCreate(kCFAllocatorDefault, callback, &context, paths,
                          kFSEventStreamEventIdSinceNow, latency, kFSEventStreamCreateFlagNoDefer);
  CFRelease(paths);
  CFRelease(path);
  FSEventStreamScheduleWithRunLoop(stream, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  if (!FSEventStreamStart(stream)) {
    std::fprintf(stderr, "stop_hold_bench: no stream on %s\n", folder.c_str());
    std::exit(1);
  }
  return stream;
}

void end(FSEventStreamRef stream) {
  FSEventStreamStop(stream);
  FSEventStreamInvalidate(stream);
  FSEventStreamRelease(stream);
}

// Runs the loop for `seconds`, or until `done` (checked every 10 ms).
template <class Done>
void run_loop(double seconds, Done done) {
  const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
  while (Clock::now() < until && !done()) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false);
}

// Writes a byte every 10 ms from a thread of its own, at least `least`
// times and then while `more` holds; runs the loop meanwhile and a little
// after. Each write's latency until the folder is next told goes to `out`.
template <class More>
void writes(Heard &heard, int file, int least, More more, std::vector<double> &out) {
  std::vector<Clock::time_point> made;
  std::atomic<bool> over{false};
  std::thread writer([&] {
    for (int n = 0; n < least || more(); ++n) {
      made.push_back(Clock::now());
      if (pwrite(file, "x", 1, 0) != 1) std::exit(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    over = true;
  });
  run_loop(60, [&] { return over.load(); });
  writer.join();
  std::vector<Clock::time_point> told;
  // The last write's news, however long it takes (a hang guard of 10 s).
  run_loop(10, [&] {
    std::lock_guard lock(heard.mutex);
    return !heard.told.empty() && heard.told.back() >= made.back();
  });
  {
    std::lock_guard lock(heard.mutex);
    told.swap(heard.told);
  }
  for (const Clock::time_point at : made) {
    auto next = std::lower_bound(told.begin(), told.end(), at);
    const Clock::time_point heard_at = next == told.end() ? Clock::now() : *next;
    out.push_back(std::chrono::duration<double>(heard_at - at).count());
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double worst(const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char **argv) {
  const int folders = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  setenv("DIRSENTRY_BACKEND", "inotify", 1);
  platform_set_stream_start_wait(60);
  char dir[] = "/tmp/stop_hold_bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string big = std::string(dir) + "/big", small = std::string(dir) + "/small";
  mkdir(big.c_str(), 0755);
  mkdir(small.c_str(), 0755);
  make_tree(big, folders);
  const int file = open((small + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (file < 0) return 1;

  Heard heard;
  heard.folder = small + "/";
  FSEventStreamRef small_stream = make_stream(small, on_small, &heard, 0);
  std::vector<double> quiet_latency, stopping_latency, stop_time;
  for (int r = 0; r < rounds; ++r) {
    std::atomic<int> step{0};  // 1: the big stream is ready; 2: stop it; 3: stopped
    std::atomic<double> stopped_in{0};
    std::thread big_owner([&] {
      FSEventStreamRef stream = make_stream(big, ignore, nullptr, 0.3);
      step = 1;
      while (step != 2) usleep(200);
      const Clock::time_point t0 = Clock::now();
      end(stream);
      stopped_in = std::chrono::duration<double>(Clock::now() - t0).count();
      step = 3;
    });
    run_loop(60, [&] { return step == 1; });
    run_loop(0.5, [] { return false; });
    writes(
        heard, file, 20, [] { return false; }, quiet_latency);
    step = 2;
    writes(
        heard, file, 1, [&] { return step != 3; }, stopping_latency);
    big_owner.join();
    stop_time.push_back(stopped_in);
  }
  run_loop(1.0, [] { return false; });  // what the last stop queued is read
  end(small_stream);
  close(file);
  std::printf(
      "| folders | stop | write told, quiet: median, worst | while stopping: median, worst | "
      "worst ÷ worst | rescans of the small stream |\n|---|---|---|---|---|---|\n");
  std::printf("| %d | %.1f ms | %.2f ms, %.2f ms | %.2f ms, %.2f ms | %.1f | %d in %d rounds |\n",
              folders, median(stop_time) * 1e3, median(quiet_latency) * 1e3,
              worst(quiet_latency) * 1e3, median(stopping_latency) * 1e3,
              worst(stopping_latency) * 1e3, worst(stopping_latency) / worst(quiet_latency),
              heard.rescans, rounds);
  std::string rm = std::string("rm -rf ") + dir;
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}

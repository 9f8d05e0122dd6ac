// How long FSEventStreamStart takes now that it waits for the tree to be
// watched, beside a Start that returns at once and the time until that
// stream is ready, on balanced trees (fan-out 10) of 1k, 10k and 100k
// folders; the median of ROUNDS each.
//   start_wait_bench [ROUNDS]
#include <platform/control.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "make_tree.h"

namespace {

using Clock = std::chrono::steady_clock;

void ignore(ConstFSEventStreamRef, void *, size_t, void *, const FSEventStreamEventFlags[],
            const FSEventStreamEventId[]) {}

struct Timing {
  double start, ready;  // seconds from the call to Start
};

// The wait is set on each call because it is a setting of the platform layer, not of the stream,
// and would otherwise carry over from the previous run. The stream is torn down before returning,
// so every call times a fresh start.
Timing start_once(const std::string &root, double wait) {
  platform_set_stream_start_wait(wait);
  CFStringRef path =
      CFStringCreateWithCString(kCFAllocatorDefault, root.c_str(), kCFStringEncodingUTF8);
  const void *values[] = {path};
  CFArrayRef paths = CFArrayCreate(kCFAllocatorDefault, values, 1, &kCFTypeArrayCallBacks);
  FSEventStreamRef stream =
      FSEventStreamCreate(kCFAllocatorDefault, ignore, nullptr, paths,
                          kFSEventStreamEventIdSinceNow, 0.3, kFSEventStreamCreateFlagNoDefer);
  CFRelease(paths);
  CFRelease(path);
  FSEventStreamScheduleWithRunLoop(stream, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  // Taken after creation and scheduling, so that neither counts towards the cost of Start.
  const Clock::time_point t0 = Clock::now();
  if (!FSEventStreamStart(stream)) {
    std::fprintf(stderr, "start_wait_bench: no stream on %s\n", root.c_str());
    std::exit(1);
  }
  // Read before the polling below, which sleeps 200 µs between checks; `ready` can therefore come
  // out late by about that much, while `start` cannot.
  const Clock::time_point started = Clock::now();
  while (!platform_stream_is_ready(stream)) usleep(200);
  const Clock::time_point ready = Clock::now();
  FSEventStreamStop(stream);
  FSEventStreamInvalidate(stream);
  FSEventStreamRelease(stream);
  return {std::chrono::duration<double>(started - t0).count(),
          std::chrono::duration<double>(ready - t0).count()};
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper middle
// value: of four, v[2], the third smallest. The list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  // Text that is not a number parses as 0 and becomes 1, so median always has a value.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  char dir[] = "/tmp/start_wait_bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::printf("| folders | Start, waiting | Start, at once | ready, at once | waiting ÷ ready |\n");
  std::printf("|---|---|---|---|---|\n");
  for (int folders : {1000, 10000, 100000}) {
    const std::string root = std::string(dir) + "/" + std::to_string(folders);
    mkdir(root.c_str(), 0755);
    make_tree(root, folders);
    std::vector<double> waiting, at_once, ready;
    for (int r = 0; r < rounds; ++r) {
      // Both kinds of start run in every round on the same tree, so drift in the machine's load
      // touches both columns.
      waiting.push_back(start_once(root, -1).start);
      const Timing t = start_once(root, 0);
      at_once.push_back(t.start);
      ready.push_back(t.ready);
    }
    std::printf("| %d | %.1f ms | %.2f ms | %.1f ms | %.2f |\n", folders, median(waiting) * 1e3,
                median(at_once) * 1e3, median(ready) * 1e3, median(waiting) / median(ready));
    // Shows each row before the next, larger tree is built, even when output is piped.
    std::fflush(stdout);
  }
  std::string rm = std::string("rm -rf ") + dir;
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}

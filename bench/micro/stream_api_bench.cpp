// The stream's cost per event for a client of the basic calls only, and how
// long FlushSync takes to deliver a pending change. Public calls only, so the
// same source builds against an older library for a ratio in one run.
//   stream_api_bench per-event ROUNDS | flush ROUNDS
#include <dlfcn.h>
#include <fcntl.h>
#include <platform/FSEvents.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kFolders = 2000;

struct Counter {
  size_t events = 0;
  bool rescan = false;  // the kernel's queue overflowed: the round does not count
};

void count(ConstFSEventStreamRef, void *info, size_t n, void *,
           const FSEventStreamEventFlags flags[], const FSEventStreamEventId[]) {
  auto *counter = static_cast<Counter *>(info);
  counter->events += n;
  for (size_t i = 0; i < n; ++i)
    if (flags[i] & kFSEventStreamEventFlagMustScanSubDirs) counter->rescan = true;
}

double cpu_seconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return use.ru_utime.tv_sec + use.ru_stime.tv_sec +
         (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

FSEventStreamRef make(const std::string &root, Counter &counter, double latency) {
  CFStringRef path =
      CFStringCreateWithCString(kCFAllocatorDefault, root.c_str(), kCFStringEncodingUTF8);
  const void *values[] = {path};
  CFArrayRef paths = CFArrayCreate(kCFAllocatorDefault, values, 1, nullptr);
  FSEventStreamContext context{0, &counter, nullptr, nullptr, nullptr};
  FSEventStreamRef stream =
      FSEventStreamCreate(kCFAllocatorDefault, count, &context, paths,
                          kFSEventStreamEventIdSinceNow, latency, kFSEventStreamCreateFlagNone);
  CFRelease(paths);
  CFRelease(path);
  FSEventStreamScheduleWithRunLoop(stream, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  if (!FSEventStreamStart(stream)) std::exit(2);
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.5, false);  // the crawl and its reports
  counter.events = 0;
  return stream;
}

void touch(const std::string &file) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) close(fd);
}

// CPU of the whole process (kernel, service thread, run loop) per folder
// event, writing one file in each of kFolders folders per round.
int per_event(const std::string &root, int rounds) {
  for (int i = 0; i < kFolders; ++i) mkdir((root + "/d" + std::to_string(i)).c_str(), 0755);
  Counter counter;
  FSEventStreamRef stream = make(root, counter, 0.01);
  std::vector<double> costs;
  for (int r = 0; r < rounds; ++r) {
    counter.events = 0;
    counter.rescan = false;
    const double before = cpu_seconds();
    for (int i = 0; i < kFolders; ++i) touch(root + "/d" + std::to_string(i) + "/f");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (counter.events < kFolders && !counter.rescan &&
           std::chrono::steady_clock::now() < give_up)
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.1, true);
    if (counter.events < kFolders) continue;
    costs.push_back((cpu_seconds() - before) / kFolders * 1e9);
  }
  if (costs.empty()) {
    std::fprintf(stderr, "no round was delivered whole\n");
    return 1;
  }
  std::sort(costs.begin(), costs.end());
  // The least is the figure least disturbed by the rest of the machine.
  std::printf("per-event CPU: least %.0f ns, median %.0f ns over %d rounds of %d folders\n",
              costs.front(), costs[costs.size() / 2], rounds, kFolders);
  FSEventStreamStop(stream);
  FSEventStreamInvalidate(stream);
  FSEventStreamRelease(stream);
  return 0;
}

// Wall time of FlushSync with one change pending under a latency it would
// otherwise wait out.
int flush(const std::string &root, int rounds) {
  // Looked up by name, so that this builds against a library without it too.
  using FlushSync = void (*)(FSEventStreamRef);
  const auto flush_sync =
      reinterpret_cast<FlushSync>(dlsym(RTLD_DEFAULT, "FSEventStreamFlushSync"));
  if (!flush_sync) return 4;
  Counter counter;
  FSEventStreamRef stream = make(root, counter, 100);
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    counter.events = 0;
    touch(root + "/f" + std::to_string(r % 16));
    const auto start = std::chrono::steady_clock::now();
    flush_sync(stream);
    times.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (counter.events == 0) {
      std::fprintf(stderr, "FlushSync returned before delivering\n");
      return 1;
    }
  }
  std::sort(times.begin(), times.end());
  std::printf("FlushSync with a change pending: median %.1f us, p99 %.1f us over %d rounds\n",
              times[times.size() / 2], times[times.size() * 99 / 100], rounds);
  FSEventStreamStop(stream);
  FSEventStreamInvalidate(stream);
  FSEventStreamRelease(stream);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: stream_api_bench per-event|flush ROUNDS\n");
    return 64;
  }
  char root[] = "/tmp/stream_api_bench.XXXXXX";
  if (!mkdtemp(root)) return 3;
  const int rounds = std::max(1, std::atoi(argv[2]));
  const int status =
      std::string(argv[1]) == "flush" ? flush(root, rounds) : per_event(root, rounds);
  std::system(("rm -rf " + std::string(root)).c_str());
  return status;
}

// A bare platform event stream on one folder, for measuring the platform
// layer without the plug-in: prints "ready BACKEND FOLDERS SECONDS" once every
// folder present at start is watched (SECONDS from the call that starts the
// stream), then "SECONDS PATH" for each event (monotonic clock), flushed per
// batch. With --files the stream reports items (a file-level stream), each
// line then naming the item.
//   bench_stream_host [--latency SECONDS] [--files] FOLDER
#include <platform/CoreFoundation.h>
#include <platform/FSEvents.h>
#include <platform/control.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

CFRunLoopRef main_loop;

void stop_on_signal(int) { CFRunLoopStop(main_loop); }

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void print_events(ConstFSEventStreamRef, void *, size_t count, void *paths,
                  const FSEventStreamEventFlags flags[], const FSEventStreamEventId[]) {
  const double now = monotonic_seconds();
  auto array = static_cast<CFArrayRef>(paths);
  std::string path(4096, '\0');
  for (size_t i = 0; i < count; i++) {
    auto text = static_cast<CFStringRef>(CFArrayGetValueAtIndex(array, static_cast<CFIndex>(i)));
    if (!CFStringGetCString(text, path.data(), static_cast<CFIndex>(path.size()),
                            kCFStringEncodingUTF8))
      continue;
    std::printf("%.6f %s 0x%x\n", now, path.c_str(), static_cast<unsigned>(flags[i]));
  }
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr, "usage: bench_stream_host [--latency SECONDS] [--files] FOLDER\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  double latency = 0.3;
  FSEventStreamCreateFlags item_flag = 0;
  const char *folder = nullptr;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--latency") == 0 && i + 1 < argc) {
      char *end = nullptr;
      latency = std::strtod(argv[++i], &end);
      if (*end != '\0' || latency < 0) return usage();
    } else if (std::strcmp(argv[i], "--files") == 0) {
      item_flag = kFSEventStreamCreateFlagFileEvents;
    } else if (!folder && argv[i][0] != '-') {
      folder = argv[i];
    } else {
      return usage();
    }
  }
  if (!folder) return usage();

  CFStringRef path = CFStringCreateWithCString(kCFAllocatorDefault, folder, kCFStringEncodingUTF8);
  if (!path) {
    std::fprintf(stderr, "bench_stream_host: %s is not valid UTF-8\n", folder);
    return 1;
  }
  const void *values[] = {path};
  CFArrayRef paths = CFArrayCreate(kCFAllocatorDefault, values, 1, nullptr);
  FSEventStreamContext context{};
  FSEventStreamRef stream = FSEventStreamCreate(
      kCFAllocatorDefault, print_events, &context, paths, kFSEventStreamEventIdSinceNow, latency,
      kFSEventStreamCreateFlagUseCFTypes | kFSEventStreamCreateFlagNoDefer |
          kFSEventStreamCreateFlagWatchRoot | item_flag);
  CFRelease(paths);
  CFRelease(path);
  if (!stream) {
    std::fprintf(stderr, "bench_stream_host: cannot make a stream on %s\n", folder);
    return 1;
  }
  main_loop = CFRunLoopGetCurrent();
  std::signal(SIGINT, stop_on_signal);
  std::signal(SIGTERM, stop_on_signal);
  FSEventStreamScheduleWithRunLoop(stream, main_loop, kCFRunLoopDefaultMode);
  const double started = monotonic_seconds();
  if (!FSEventStreamStart(stream)) {
    std::fprintf(stderr, "bench_stream_host: cannot start the stream on %s\n", folder);
    FSEventStreamInvalidate(stream);
    FSEventStreamRelease(stream);
    return 1;
  }

  // Slices far shorter than the quickest setup, until the crawl is over, so
  // that "ready" and its time are not rounded up.
  CFRunLoopRunResult result = kCFRunLoopRunTimedOut;
  while (!platform_stream_is_ready(stream) && result != kCFRunLoopRunStopped &&
         result != kCFRunLoopRunFinished)
    result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.0001, false);
  if (result != kCFRunLoopRunStopped && result != kCFRunLoopRunFinished) {
    const double setup = monotonic_seconds() - started;
    std::printf("ready %s %ld %.6f\n", platform_stream_backend(stream),
                platform_stream_watched_folders(stream), setup);
    std::fflush(stdout);
    CFRunLoopRun();
  }

  FSEventStreamStop(stream);
  FSEventStreamInvalidate(stream);
  FSEventStreamRelease(stream);
  return 0;
}

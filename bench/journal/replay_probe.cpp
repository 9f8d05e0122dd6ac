// A new stream asking for the journal's history: prints "done ITEMS SECONDS
// WHOLE" once the history-done event arrives (SECONDS from the stream's
// creation, ITEMS the events before it, WHOLE 1 unless the history did not
// reach back past a gap no catch-up scan closed), and exits.
//   bench_replay_probe [--files] SINCE_ID FOLDER
#include <platform/CoreFoundation.h>
#include <platform/FSEvents.h>
#include <platform/control.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Probe {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  long items = 0;
  bool whole = true, done = false;
};

void on_events(ConstFSEventStreamRef, void *info, size_t count, void *,
               const FSEventStreamEventFlags flags[], const FSEventStreamEventId[]) {
  auto *probe = static_cast<Probe *>(info);
  for (size_t i = 0; i < count && !probe->done; ++i) {
    if (flags[i] & kFSEventStreamEventFlagHistoryDone) {
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - probe->start;
      std::printf("done %ld %.6f %d\n", probe->items, took.count(), probe->whole ? 1 : 0);
      probe->done = true;
      CFRunLoopStop(CFRunLoopGetCurrent());
      return;
    }
    // A reconstructed gap's rescans are narrow, and part of a whole history.
    if ((flags[i] & kFSEventStreamEventFlagMustScanSubDirs) &&
        !(flags[i] & kPlatformEventFlagReconstructed))
      probe->whole = false;
    ++probe->items;
  }
}

}  // namespace

int main(int argc, char **argv) {
  const bool files = argc == 4 && std::strcmp(argv[1], "--files") == 0;
  if (argc != 3 + (files ? 1 : 0)) {
    std::fprintf(stderr, "usage: bench_replay_probe [--files] SINCE_ID FOLDER\n");
    return 64;
  }
  Probe probe;
  const FSEventStreamEventId since = std::strtoull(argv[argc - 2], nullptr, 10);
  CFStringRef path = CFStringCreateWithCString(nullptr, argv[argc - 1], kCFStringEncodingUTF8);
  CFArrayRef paths = CFArrayCreate(nullptr, reinterpret_cast<const void **>(&path), 1, nullptr);
  FSEventStreamContext context{0, &probe, nullptr, nullptr, nullptr};
  FSEventStreamRef stream = FSEventStreamCreate(
      nullptr, on_events, &context, paths, since, 0.3,
      kFSEventStreamCreateFlagNoDefer | (files ? kFSEventStreamCreateFlagFileEvents : 0));
  if (!stream) return 1;
  FSEventStreamScheduleWithRunLoop(stream, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  if (!FSEventStreamStart(stream)) return 1;
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, 600, false);
  FSEventStreamStop(stream);
  FSEventStreamInvalidate(stream);
  FSEventStreamRelease(stream);
  CFRelease(paths);
  CFRelease(path);
  return probe.done ? 0 : 1;
}

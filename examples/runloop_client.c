/* Watches folders on the main run loop and prints each change:
 *   runloop_client [-n COUNT] FOLDER...
 * One line per event, "0xFLAGS ID PATH"; stops after COUNT events, or after
 * ten minutes without any. */
#include <CoreServices/CoreServices.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Prints folder events from the main run loop until something stops it. The stream and a guard
   timer are set on that loop, then main blocks in CFRunLoopRun; changed stops the loop when the
   count runs out, quiet_too_long when the timer fires. Either way control returns to main, which
   tears both down. The count starts at -1, for no limit. */
static long remaining = -1;

static void changed(ConstFSEventStreamRef stream, void *info, size_t count, void *paths,
                    const FSEventStreamEventFlags flags[], const FSEventStreamEventId ids[]) {
  (void)info;
  char path[4096];
  for (size_t i = 0; i < count; ++i) {
    CFStringRef p = (CFStringRef)CFArrayGetValueAtIndex((CFArrayRef)paths, (CFIndex)i);
    if (!p || !CFStringGetCString(p, path, sizeof path, kCFStringEncodingUTF8)) strcpy(path, "?");
    printf("0x%08x %llu %s\n", (unsigned)flags[i], (unsigned long long)ids[i], path);
    /* With 2 left and a batch of 5, the second event brings the count to 0 and stops the loop; the
       first test then fails, so nothing is stopped twice here. */
    if (remaining > 0 && --remaining == 0) {
      FSEventStreamStop((FSEventStreamRef)stream);
      CFRunLoopStop(CFRunLoopGetCurrent());
    }
  }
  fflush(stdout);
}

static void quiet_too_long(CFRunLoopTimerRef timer, void *info) {
  (void)timer;
  (void)info;
  fprintf(stderr, "runloop_client: nothing changed for ten minutes\n");
  CFRunLoopStop(CFRunLoopGetCurrent());
}

int main(int argc, char **argv) {
  int first = 1;
  /* A lone "-n" has no count after it and is taken as a folder. */
  if (argc > 2 && strcmp(argv[1], "-n") == 0) {
    /* Text that is not a number gives 0, which sets no limit, as changed counts down only from
       above 0. */
    remaining = strtol(argv[2], NULL, 10);
    first = 3;
  }
  if (first >= argc) {
    fprintf(stderr, "usage: runloop_client [-n COUNT] FOLDER...\n");
    return 64;
  }
  CFMutableArrayRef folders = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  for (int i = first; i < argc; ++i) {
    CFStringRef folder = CFStringCreateWithFileSystemRepresentation(kCFAllocatorDefault, argv[i]);
    if (!folder) {
      fprintf(stderr, "runloop_client: %s: not UTF-8\n", argv[i]);
      return 65;
    }
    CFArrayAppendValue(folders, folder);
    CFRelease(folder);
  }
  FSEventStreamContext context = {0, NULL, NULL, NULL, NULL};
  /* Without the file events flag, events name folders; without extended data, paths holds plain
     strings, as changed expects. NoDefer delivers the first event after a quiet spell at once, and
     the latency groups those that follow. */
  FSEventStreamRef stream = FSEventStreamCreate(
      kCFAllocatorDefault, changed, &context, folders, kFSEventStreamEventIdSinceNow, 0.05,
      kFSEventStreamCreateFlagUseCFTypes | kFSEventStreamCreateFlagNoDefer);
  CFRelease(folders);
  if (!stream) {
    fprintf(stderr, "runloop_client: cannot watch those folders\n");
    return 66;
  }
  FSEventStreamScheduleWithRunLoop(stream, CFRunLoopGetMain(), kCFRunLoopDefaultMode);
  if (!FSEventStreamStart(stream)) {
    fprintf(stderr, "runloop_client: cannot start watching\n");
    return 69;
  }
  CFRunLoopTimerRef guard = CFRunLoopTimerCreate(
      kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + 600, 0, 0, 0, quiet_too_long, NULL);
  CFRunLoopAddTimer(CFRunLoopGetMain(), guard, kCFRunLoopCommonModes);
  CFArrayRef watched = FSEventStreamCopyPathsBeingWatched(stream);
  printf("watching %ld folders\n", (long)CFArrayGetCount(watched));
  fflush(stdout);
  CFRelease(watched);
  CFRunLoopRun();
  CFRunLoopTimerInvalidate(guard);
  CFRelease(guard);
  FSEventStreamStop(stream);
  /* Invalidating takes the stream off the run loop, and must come before the last release. */
  FSEventStreamInvalidate(stream);
  FSEventStreamRelease(stream);
  return 0;
}

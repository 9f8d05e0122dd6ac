/* Watches a folder with delivery on a dispatch queue; the main thread waits
 * on a semaphore until COUNT events have come:
 *   dispatch_client FOLDER COUNT
 * One line per event, "0xFLAGS PATH". Built with blocks (clang -fblocks), it
 * ends the stream from a block on its queue; without, through the _f form. */
#include <CoreServices/CoreServices.h>
#include <dispatch/dispatch.h>
#include <stdio.h>
#include <stdlib.h>

struct watch {
  long remaining;
  dispatch_semaphore_t done;
};

static void changed(ConstFSEventStreamRef stream, void *info, size_t count, void *paths,
                    const FSEventStreamEventFlags flags[], const FSEventStreamEventId ids[]) {
  (void)stream;
  (void)ids;
  struct watch *watch = info;
  char **names = paths;
  for (size_t i = 0; i < count; ++i) {
    printf("0x%08x %s\n", (unsigned)flags[i], names[i]);
    if (--watch->remaining == 0) dispatch_semaphore_signal(watch->done);
  }
  fflush(stdout);
}

#ifndef __BLOCKS__
static void end_stream(void *stream) {
  FSEventStreamStop(stream);
  FSEventStreamInvalidate(stream);
}
#endif

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: dispatch_client FOLDER COUNT\n");
    return 64;
  }
  struct watch watch = {strtol(argv[2], NULL, 10), dispatch_semaphore_create(0)};
  CFStringRef folder = CFStringCreateWithFileSystemRepresentation(kCFAllocatorDefault, argv[1]);
  if (!folder) return 65;
  CFArrayRef folders =
      CFArrayCreate(kCFAllocatorDefault, (const void **)&folder, 1, &kCFTypeArrayCallBacks);
  CFRelease(folder);
  FSEventStreamContext context = {0, &watch, NULL, NULL, NULL};
  FSEventStreamRef stream =
      FSEventStreamCreate(kCFAllocatorDefault, changed, &context, folders,
                          kFSEventStreamEventIdSinceNow, 0.05, kFSEventStreamCreateFlagNoDefer);
  CFRelease(folders);
  if (!stream) return 66;
  dispatch_queue_t queue = dispatch_queue_create("example.events", DISPATCH_QUEUE_SERIAL);
  FSEventStreamSetDispatchQueue(stream, queue);
  if (!FSEventStreamStart(stream)) return 69;
  printf("watching\n");
  fflush(stdout);
  if (dispatch_semaphore_wait(watch.done, dispatch_time(DISPATCH_TIME_NOW, 600 * NSEC_PER_SEC))) {
    fprintf(stderr, "dispatch_client: too few events\n");
    return 1;
  }
#ifdef __BLOCKS__
  dispatch_sync(queue, ^{
    FSEventStreamStop(stream);
    FSEventStreamInvalidate(stream);
  });
#else
  dispatch_sync_f(queue, stream, end_stream);
#endif
  FSEventStreamRelease(stream);
  dispatch_release(queue);
  dispatch_release(watch.done);
  printf("done\n");
  return 0;
}

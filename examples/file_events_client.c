/* Watches a folder's files with extended data and a latency so long that
 * only a flush delivers; each line on standard input asks for one:
 *   file_events_client FOLDER < commands
 * Prints "0xFLAGS INODE PATH" per event, and "flushed ID" after each flush,
 * ID being the last event id delivered. Ends at the end of its input. */
#include <CoreServices/CoreServices.h>
#include <stdio.h>
#include <unistd.h>

/* Reports a folder's file events on demand from a run loop. Two sources share the main thread's
   loop: the event stream, which calls changed, and standard input, which calls command. A command
   flushes the stream synchronously, so changed runs and prints inside that call, before the
   "flushed" line. The stream is a global because command is given no context of its own. */
static FSEventStreamRef stream;

static void changed(ConstFSEventStreamRef s, void *info, size_t count, void *paths,
                    const FSEventStreamEventFlags flags[], const FSEventStreamEventId ids[]) {
  (void)s;
  (void)info;
  (void)ids;
  char path[4096];
  for (size_t i = 0; i < count; ++i) {
    CFDictionaryRef event = CFArrayGetValueAtIndex((CFArrayRef)paths, (CFIndex)i);
    CFStringRef p = CFDictionaryGetValue(event, kFSEventStreamEventExtendedDataPathKey);
    CFNumberRef id = CFDictionaryGetValue(event, kFSEventStreamEventExtendedFileIDKey);
    /* Stays 0 when the event carries no file id. */
    long long inode = 0;
    if (id) CFNumberGetValue(id, kCFNumberLongLongType, &inode);
    /* A path that is missing or does not fit prints as empty; the line keeps its flags and inode. */
    if (!p || !CFStringGetFileSystemRepresentation(p, path, sizeof path)) path[0] = '\0';
    printf("0x%08x %lld %s\n", (unsigned)flags[i], inode, path);
  }
  fflush(stdout);
}

static void command(CFFileDescriptorRef input, CFOptionFlags types, void *info) {
  (void)types;
  (void)info;
  char line[256];
  ssize_t n = read(CFFileDescriptorGetNativeDescriptor(input), line, sizeof line);
  /* The bytes read are not looked at. End of input or an error makes CFRunLoopRun return in main. */
  if (n <= 0) {
    CFRunLoopStop(CFRunLoopGetCurrent());
    return;
  }
  FSEventStreamFlushSync(stream);
  printf("flushed %llu\n", (unsigned long long)FSEventStreamGetLatestEventId(stream));
  fflush(stdout);
  /* The callback is disarmed each time it fires; without this the next command would go unheard. */
  CFFileDescriptorEnableCallBacks(input, kCFFileDescriptorReadCallBack);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: file_events_client FOLDER < commands\n");
    return 64;
  }
  CFStringRef folder = CFStringCreateWithFileSystemRepresentation(kCFAllocatorDefault, argv[1]);
  if (!folder) return 65;
  CFArrayRef folders =
      CFArrayCreate(kCFAllocatorDefault, (const void **)&folder, 1, &kCFTypeArrayCallBacks);
  CFRelease(folder);
  FSEventStreamContext context = {0, NULL, NULL, NULL, NULL};
  /* The latency is in seconds, so an hour. Extended data needs the CF types flag and makes each
     entry of paths a dictionary, as changed expects. */
  stream = FSEventStreamCreate(
      kCFAllocatorDefault, changed, &context, folders, kFSEventStreamEventIdSinceNow, 3600,
      kFSEventStreamCreateFlagFileEvents | kFSEventStreamCreateFlagUseCFTypes |
          kFSEventStreamCreateFlagUseExtendedData);
  CFRelease(folders);
  if (!stream) return 66;
  FSEventStreamScheduleWithRunLoop(stream, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  if (!FSEventStreamStart(stream)) return 69;

  CFFileDescriptorRef input =
      CFFileDescriptorCreate(kCFAllocatorDefault, STDIN_FILENO, false, command, NULL);
  if (!input) return 70;
  CFRunLoopSourceRef source = CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, input, 0);
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
  CFFileDescriptorEnableCallBacks(input, kCFFileDescriptorReadCallBack);
  /* Printed once the stream has started, so a driver can wait for this line before changing files. */
  printf("watching\n");
  fflush(stdout);
  CFRunLoopRun();
  CFFileDescriptorInvalidate(input);
  CFRelease(source);
  CFRelease(input);
  FSEventStreamStop(stream);
  FSEventStreamInvalidate(stream);
  FSEventStreamRelease(stream);
  return 0;
}

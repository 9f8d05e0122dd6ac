/* File-system event streams: recursive change notification, coalesced by
 * folder (or, with kFSEventStreamCreateFlagFileEvents, by item) and
 * delivered in batches on a run loop. */
#ifndef PLATFORM_FSEVENTS_H
#define PLATFORM_FSEVENTS_H

#include <platform/CoreFoundation.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fs_event_stream *FSEventStreamRef;
typedef const struct fs_event_stream *ConstFSEventStreamRef;
typedef uint32_t FSEventStreamCreateFlags;
typedef uint32_t FSEventStreamEventFlags;
typedef uint64_t FSEventStreamEventId;

#define kFSEventStreamEventIdSinceNow 0xFFFFFFFFFFFFFFFFULL
#define kFSEventStreamMaxExclusionPaths 8

enum {
  kFSEventStreamCreateFlagNone = 0x00000000,
  kFSEventStreamCreateFlagUseCFTypes = 0x00000001,
  kFSEventStreamCreateFlagNoDefer = 0x00000002,
  kFSEventStreamCreateFlagWatchRoot = 0x00000004,
  kFSEventStreamCreateFlagIgnoreSelf = 0x00000008,
  kFSEventStreamCreateFlagFileEvents = 0x00000010
};

enum {
  kFSEventStreamEventFlagNone = 0x00000000,
  kFSEventStreamEventFlagMustScanSubDirs = 0x00000001,
  kFSEventStreamEventFlagUserDropped = 0x00000002,
  kFSEventStreamEventFlagKernelDropped = 0x00000004,
  kFSEventStreamEventFlagEventIdsWrapped = 0x00000008,
  kFSEventStreamEventFlagHistoryDone = 0x00000010,
  kFSEventStreamEventFlagRootChanged = 0x00000020,
  kFSEventStreamEventFlagMount = 0x00000040,
  kFSEventStreamEventFlagUnmount = 0x00000080,
  kFSEventStreamEventFlagItemCreated = 0x00000100,
  kFSEventStreamEventFlagItemRemoved = 0x00000200,
  kFSEventStreamEventFlagItemInodeMetaMod = 0x00000400,
  kFSEventStreamEventFlagItemRenamed = 0x00000800,
  kFSEventStreamEventFlagItemModified = 0x00001000,
  kFSEventStreamEventFlagItemFinderInfoMod = 0x00002000,
  kFSEventStreamEventFlagItemChangeOwner = 0x00004000,
  kFSEventStreamEventFlagItemXattrMod = 0x00008000,
  kFSEventStreamEventFlagItemIsFile = 0x00010000,
  kFSEventStreamEventFlagItemIsDir = 0x00020000,
  kFSEventStreamEventFlagItemIsSymlink = 0x00040000,
  kFSEventStreamEventFlagOwnEvent = 0x00080000,
  kFSEventStreamEventFlagItemIsHardlink = 0x00100000,
  kFSEventStreamEventFlagItemIsLastHardlink = 0x00200000,
  kFSEventStreamEventFlagItemCloned = 0x00400000
};

typedef struct {
  CFIndex version;
  void *info;
  const void *(*retain)(const void *info);
  void (*release)(const void *info);
  CFStringRef (*copyDescription)(const void *info);
} FSEventStreamContext;

/* eventPaths is a CFArrayRef of CFStringRef when the stream was made with
 * kFSEventStreamCreateFlagUseCFTypes, else a char ** of UTF-8 paths. */
typedef void (*FSEventStreamCallback)(ConstFSEventStreamRef stream, void *info, size_t numEvents,
                                      void *eventPaths, const FSEventStreamEventFlags eventFlags[],
                                      const FSEventStreamEventId eventIds[]);

/* Null when the stream cannot be made (bad arguments, no paths, a path that
 * is not absolute, no system resources). The context is copied. */
FSEventStreamRef FSEventStreamCreate(CFAllocatorRef allocator, FSEventStreamCallback callback,
                                     FSEventStreamContext *context, CFArrayRef pathsToWatch,
                                     FSEventStreamEventId sinceWhen, CFTimeInterval latency,
                                     FSEventStreamCreateFlags flags);
/* Folders (absolute paths, at most kFSEventStreamMaxExclusionPaths) whose
 * changes, and those of everything below them, the stream leaves out; they
 * are not watched where the kernel allows it. Only while the stream is not
 * started; false, changing nothing, otherwise, or for more paths or a path
 * that is not absolute UTF-8. */
Boolean FSEventStreamSetExclusionPaths(FSEventStreamRef stream, CFArrayRef pathsToExclude);
void FSEventStreamScheduleWithRunLoop(FSEventStreamRef stream, CFRunLoopRef runLoop,
                                      CFStringRef runLoopMode);
Boolean FSEventStreamStart(FSEventStreamRef stream);
void FSEventStreamStop(FSEventStreamRef stream);
void FSEventStreamInvalidate(FSEventStreamRef stream);
void FSEventStreamRelease(FSEventStreamRef stream);

/* History, kept by the journal service (dirsentryd) for the file systems it
 * is configured to keep; one journal serves them all, so `dev` is accepted
 * and not told apart. Seconds since 2001-01-01 00:00:00 UTC. */
typedef double CFAbsoluteTime;
/* The last event id recorded before `time`; without the service, the id the
 * clock gave at that time (every id is the clock's nanoseconds). */
FSEventStreamEventId FSEventsGetLastEventIdForDeviceBeforeTime(dev_t dev, CFAbsoluteTime time);
/* The journal's id, which changes when its history is reset (a client that
 * stored event ids must then rescan); null when the service is not running. */
CFUUIDRef FSEventsCopyUUIDForDevice(dev_t dev);
/* Forgets the history up to `eventId`; root only. False when the service is
 * not running or refuses. */
Boolean FSEventsPurgeEventsForDeviceUpToEventId(dev_t dev, FSEventStreamEventId eventId);

#ifdef __cplusplus
}
#endif

#endif

/* File-system event streams: recursive change notification, coalesced by
 * folder (or, with kFSEventStreamCreateFlagFileEvents, by item) and
 * delivered in batches on a run loop. */
#ifndef PLATFORM_FSEVENTS_H
#define PLATFORM_FSEVENTS_H

#include <platform/CoreFoundation.h>
#include <platform/dispatch.h>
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
  kFSEventStreamCreateFlagFileEvents = 0x00000010,
  kFSEventStreamCreateFlagMarkSelf = 0x00000020,
  kFSEventStreamCreateFlagUseExtendedData = 0x00000040
};

/* With kFSEventStreamCreateFlagUseExtendedData (which needs
 * kFSEventStreamCreateFlagUseCFTypes) each element of eventPaths is a
 * CFDictionary: the path under this key, a CFString, and the item's inode
 * under kFSEventStreamEventExtendedFileIDKey, a CFNumber (absent when the
 * item was gone before it could be looked at). */
#define kFSEventStreamEventExtendedDataPathKey CFSTR("path")
#define kFSEventStreamEventExtendedFileIDKey CFSTR("fileID")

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

/* Every call below, and those above, take null, or a stream already freed,
 * as a no-op (0, null or false). */
void FSEventStreamRetain(FSEventStreamRef stream);
/* Paths relative to the root of the file system mounted from `deviceToWatch`
 * (an st_dev); event paths are then relative to that root too. Null when no
 * such file system is mounted. */
FSEventStreamRef FSEventStreamCreateRelativeToDevice(
    CFAllocatorRef allocator, FSEventStreamCallback callback, FSEventStreamContext *context,
    dev_t deviceToWatch, CFArrayRef pathsToWatchRelativeToDevice, FSEventStreamEventId sinceWhen,
    CFTimeInterval latency, FSEventStreamCreateFlags flags);
/* Takes the stream out of one mode of its loop; out of its last, it is
 * scheduled nowhere, gathers what changes, and may be scheduled again. */
void FSEventStreamUnscheduleFromRunLoop(FSEventStreamRef stream, CFRunLoopRef runLoop,
                                        CFStringRef runLoopMode);
/* Delivers on `q` instead of a run loop (null: on no queue); not for a stream
 * scheduled on a run loop. The queue is retained while it is set. */
void FSEventStreamSetDispatchQueue(FSEventStreamRef stream, dispatch_queue_t q);
/* Reads what the kernel holds for the stream now and makes everything
 * gathered due at once. FlushAsync returns the id of the last event it will
 * deliver; FlushSync returns once those events have been delivered. */
FSEventStreamEventId FSEventStreamFlushAsync(FSEventStreamRef stream);
void FSEventStreamFlushSync(FSEventStreamRef stream);
/* sinceWhen until the first delivery, then the highest id delivered. */
FSEventStreamEventId FSEventStreamGetLatestEventId(ConstFSEventStreamRef stream);
dev_t FSEventStreamGetDeviceBeingWatched(ConstFSEventStreamRef stream);
/* The paths as the stream watches them (absolute and clean, or relative to
 * the device). The caller owns the array. */
CFArrayRef FSEventStreamCopyPathsBeingWatched(ConstFSEventStreamRef stream);
CFStringRef FSEventStreamCopyDescription(ConstFSEventStreamRef stream);
/* Writes the description to stderr. */
void FSEventStreamShow(ConstFSEventStreamRef stream);
/* Less than the id of every event from now on, in any stream of the system. */
FSEventStreamEventId FSEventsGetCurrentEventId(void);

/* History, kept by the journal service (dirsentryd) for the file systems it
 * is configured to keep; one journal serves them all, so `dev` is accepted
 * and not told apart. Seconds since 2001-01-01 00:00:00 UTC. */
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

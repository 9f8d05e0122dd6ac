// The C entry points beyond making, scheduling, starting and stopping a
// stream. Each looks the stream up among the live ones first.
#include <cstdio>
#include <string>

#include "../export.h"
#include "event_id.h"
#include "linux/mount_table.h"
#include "stream.h"
#include "stream_registry.h"

using platform::fsevents::mount_point_of;
using platform::fsevents::StreamHandle;

extern "C" {

PLATFORM_EXPORT void FSEventStreamRetain(FSEventStreamRef stream) {
  if (StreamHandle live{stream}) live->retain();
}

// Turns each path into an absolute one under the device's mount point and leaves the rest to
// FSEventStreamCreate(), which also refuses an empty list. Null when the device is 0 or no mount
// point is found for it.
PLATFORM_EXPORT FSEventStreamRef FSEventStreamCreateRelativeToDevice(
    CFAllocatorRef allocator, FSEventStreamCallback callback, FSEventStreamContext *context,
    dev_t deviceToWatch, CFArrayRef pathsToWatchRelativeToDevice, FSEventStreamEventId sinceWhen,
    CFTimeInterval latency, FSEventStreamCreateFlags flags) {
  if (!deviceToWatch || !pathsToWatchRelativeToDevice) return nullptr;
  const std::string mount = mount_point_of(deviceToWatch);
  if (mount.empty()) return nullptr;
  const CFIndex count = CFArrayGetCount(pathsToWatchRelativeToDevice);
  CFMutableArrayRef absolute = CFArrayCreateMutable(allocator, 0, &kCFTypeArrayCallBacks);
  if (!absolute) return nullptr;
  for (CFIndex i = 0; i < count; ++i) {
    const char *relative = CFStringGetCStringPtr(
        static_cast<CFStringRef>(CFArrayGetValueAtIndex(pathsToWatchRelativeToDevice, i)),
        kCFStringEncodingUTF8);
    // One path whose UTF-8 bytes are not to be had refuses the whole call, and the array built so
    // far must be released on the way out.
    if (!relative) {
      CFRelease(absolute);
      return nullptr;
    }
    // A mount point of "/" is dropped so that its slash is not doubled: "a" gives "/a", and under
    // "/mnt" it gives "/mnt/a". The double slash that a leading slash in `relative` makes is
    // removed later by clean_path().
    const std::string path = (mount == "/" ? "" : mount) + "/" + relative;
    CFStringRef string =
        CFStringCreateWithCString(kCFAllocatorDefault, path.c_str(), kCFStringEncodingUTF8);
    if (!string) {
      CFRelease(absolute);
      return nullptr;
    }
    // The array takes its own reference through kCFTypeArrayCallBacks, so ours is released at
    // once.
    CFArrayAppendValue(absolute, string);
    CFRelease(string);
  }
  FSEventStreamRef stream =
      FSEventStreamCreate(allocator, callback, context, absolute, sinceWhen, latency, flags);
  // FSEventStreamCreate() copied the paths into its own strings, so the array can go whether or
  // not a stream came back.
  CFRelease(absolute);
  if (stream) stream->set_device(deviceToWatch, mount);
  return stream;
}

PLATFORM_EXPORT void FSEventStreamUnscheduleFromRunLoop(FSEventStreamRef stream,
                                                        CFRunLoopRef runLoop,
                                                        CFStringRef runLoopMode) {
  if (StreamHandle live{stream}) live->unschedule(runLoop, runLoopMode);
}

PLATFORM_EXPORT void FSEventStreamSetDispatchQueue(FSEventStreamRef stream, dispatch_queue_t q) {
  if (StreamHandle live{stream}) live->set_queue(q);
}

PLATFORM_EXPORT FSEventStreamEventId FSEventStreamFlushAsync(FSEventStreamRef stream) {
  StreamHandle live(stream);
  return live ? live->flush_async() : 0;
}

// This can block: when another thread's run loop has to deliver, Delivery::deliver_flushed() waits
// for that loop's next perform, or for the stream to stop.
PLATFORM_EXPORT void FSEventStreamFlushSync(FSEventStreamRef stream) {
  if (StreamHandle live{stream}) live->flush_sync();
}

PLATFORM_EXPORT FSEventStreamEventId FSEventStreamGetLatestEventId(ConstFSEventStreamRef stream) {
  StreamHandle live(stream);
  return live ? live->latest_event_id() : 0;
}

PLATFORM_EXPORT dev_t FSEventStreamGetDeviceBeingWatched(ConstFSEventStreamRef stream) {
  StreamHandle live(stream);
  return live ? live->device() : 0;
}

// The caller owns the array and must release it. Null means that the stream is not live or the
// array could not be made.
PLATFORM_EXPORT CFArrayRef FSEventStreamCopyPathsBeingWatched(ConstFSEventStreamRef stream) {
  StreamHandle live(stream);
  if (!live) return nullptr;
  CFMutableArrayRef paths = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  if (!paths) return nullptr;
  for (const std::string &path : live->watched_paths()) {
    // Paths were UTF-8 when given, so each has its string.
    CFStringRef string =
        CFStringCreateWithCString(kCFAllocatorDefault, path.c_str(), kCFStringEncodingUTF8);
    CFArrayAppendValue(paths, string);
    CFRelease(string);
  }
  return paths;
}

PLATFORM_EXPORT CFStringRef FSEventStreamCopyDescription(ConstFSEventStreamRef stream) {
  StreamHandle live(stream);
  if (!live) return nullptr;
  // The temporary from description() lasts until the end of the full expression, long enough for
  // its bytes to be copied.
  return CFStringCreateWithCString(kCFAllocatorDefault, live->description().c_str(),
                                   kCFStringEncodingUTF8);
}

PLATFORM_EXPORT void FSEventStreamShow(ConstFSEventStreamRef stream) {
  StreamHandle live(stream);
  if (live) std::fprintf(stderr, "%s\n", live->description().c_str());
}

PLATFORM_EXPORT FSEventStreamEventId FSEventsGetCurrentEventId(void) {
  // Needs no stream. With the clock at 5000000 and a last id of 4000000 this gives 4999999; if the
  // last id has run ahead to 5000007, it gives 5000007.
  return platform::fsevents::current_event_id();
}

}  // extern "C"

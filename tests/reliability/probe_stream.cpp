/*
 * Runs its own event stream on one folder and only counts what arrives, by kind, so that a test
 * can tell whether rescans or dropped events occurred. Events are counted while the run loop of
 * the constructing thread runs in its default mode.
 */
#include "probe_stream.h"

ProbeStream::ProbeStream(const std::string &folder) {
  CFStringRef path =
      CFStringCreateWithCString(kCFAllocatorDefault, folder.c_str(), kCFStringEncodingUTF8);
  const void *values[] = {path};
  CFArrayRef paths = CFArrayCreate(kCFAllocatorDefault, values, 1, nullptr);
  // The stream gets a bare pointer to this object with no retain or release, so the probe must
  // stay at its address until the destructor has stopped the stream.
  FSEventStreamContext context = {0, this, nullptr, nullptr, nullptr};
  stream_ = FSEventStreamCreate(
      kCFAllocatorDefault, callback, &context, paths, kFSEventStreamEventIdSinceNow, 0.3,
      kFSEventStreamCreateFlagUseCFTypes | kFSEventStreamCreateFlagNoDefer |
          kFSEventStreamCreateFlagWatchRoot);
  CFRelease(paths);
  CFRelease(path);
  if (!stream_) return;
  FSEventStreamScheduleWithRunLoop(stream_, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  FSEventStreamStart(stream_);
}

ProbeStream::~ProbeStream() {
  if (!stream_) return;
  FSEventStreamStop(stream_);
  FSEventStreamInvalidate(stream_);
  FSEventStreamRelease(stream_);
}

void ProbeStream::callback(ConstFSEventStreamRef, void *info, size_t count, void *,
                           const FSEventStreamEventFlags flags[], const FSEventStreamEventId[]) {
  ProbeStream *self = static_cast<ProbeStream *>(info);
  for (size_t i = 0; i < count; ++i) {
    ++self->events_;
    // The checks are independent: one event flagged as both a rescan and a kernel drop raises
    // three counters.
    if (flags[i] & (kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagRootChanged))
      ++self->rescans_;
    if (flags[i] & kFSEventStreamEventFlagKernelDropped) ++self->kernel_drops_;
    if (flags[i] & kFSEventStreamEventFlagUserDropped) ++self->user_drops_;
  }
}

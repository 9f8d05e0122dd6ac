// The streams that are alive, so that a call given a stream already freed
// (or any pointer that never was one) does nothing instead of reading freed
// memory. Only the C entry points look here; delivery never does.
#pragma once

#include <platform/FSEvents.h>

struct fs_event_stream;

namespace platform::fsevents {

void registry_add(fs_event_stream *stream);
void registry_remove(fs_event_stream *stream);

// A reference to a live stream for the length of one call; empty for null,
// a freed stream, or one whose last reference is being dropped.
class StreamHandle {
 public:
  explicit StreamHandle(ConstFSEventStreamRef stream);
  ~StreamHandle();
  StreamHandle(const StreamHandle &) = delete;
  StreamHandle &operator=(const StreamHandle &) = delete;
  explicit operator bool() const { return stream_ != nullptr; }
  fs_event_stream *operator->() const { return stream_; }
  fs_event_stream *get() const { return stream_; }

 private:
  fs_event_stream *stream_ = nullptr;
};

}  // namespace platform::fsevents

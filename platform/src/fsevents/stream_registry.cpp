/*
 * Guards one process-wide set of stream addresses with a mutex, and takes a reference on a stream
 * only while its address is in that set.
 */
#include "stream_registry.h"

#include <mutex>
#include <unordered_set>

#include "stream.h"

namespace platform::fsevents {
namespace {

std::mutex s_mutex;
// Never freed: streams may be released while the process exits.
auto *s_live = new std::unordered_set<const fs_event_stream *>;

}  // namespace

void registry_add(fs_event_stream *stream) {
  std::lock_guard lock(s_mutex);
  s_live->insert(stream);
}

void registry_remove(fs_event_stream *stream) {
  std::lock_guard lock(s_mutex);
  s_live->erase(stream);
}

StreamHandle::StreamHandle(ConstFSEventStreamRef stream) {
  if (!stream) return;
  std::lock_guard lock(s_mutex);
  // Looked up by address alone, before anything is read through the pointer. The mutex stays held
  // through try_retain, so registry_remove cannot finish in between.
  if (!s_live->contains(stream)) return;
  auto *live = const_cast<fs_event_stream *>(stream);
  if (live->try_retain()) stream_ = live;
}

StreamHandle::~StreamHandle() {
  if (stream_) stream_->release();
}

}  // namespace platform::fsevents

/*
 * Builds the parallel arrays of an event batch, with ids counting up from 1, and calls the
 * module's stream callback directly, on the caller's thread.
 */
#include "batch_delivery.h"

#include "module_loader.h"

void deliver_batch(fseventstream *stream, const std::vector<BatchEvent> &events) {
  std::vector<const void *> paths;
  std::vector<FSEventStreamEventFlags> flags;
  std::vector<FSEventStreamEventId> ids;
  for (const BatchEvent &e : events) {
    paths.push_back(
        CFStringCreateWithCString(kCFAllocatorDefault, e.path.c_str(), kCFStringEncodingUTF8));
    flags.push_back(e.flags);
    ids.push_back(ids.size() + 1);
  }
  // Null callbacks mean the array does not own its strings, so they are released separately, after
  // the callback has returned.
  CFArrayRef array =
      CFArrayCreate(kCFAllocatorDefault, paths.data(), static_cast<CFIndex>(paths.size()), nullptr);
  plugin().fseventstream_callback(stream ? stream->stream : nullptr, stream, events.size(),
                                  const_cast<void *>(static_cast<const void *>(array)),
                                  flags.data(), ids.data());
  CFRelease(array);
  for (const void *p : paths) {
    if (p) CFRelease(p);
  }
}

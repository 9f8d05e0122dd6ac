// The stream's side of the calls beyond making, scheduling, starting,
// stopping and delivering: references, ids, devices, paths and descriptions.
#include <cinttypes>
#include <cstdio>

#include "stream.h"

using namespace platform::fsevents;

// Never raises the count from zero, which would revive a stream already being deleted. A failed
// exchange reloads `refs`, so the zero check is made again on each round.
bool fs_event_stream::try_retain() {
  long refs = refs_.load(std::memory_order_relaxed);
  do {
    if (refs == 0) return false;
  } while (!refs_.compare_exchange_weak(refs, refs + 1, std::memory_order_relaxed));
  return true;
}

void fs_event_stream::set_since(FSEventStreamEventId since) {
  since_ = since;
  // Until a first event is delivered, latest_event_id() and the flushes answer with this id.
  latest_id_.store(since);
}

void fs_event_stream::set_device(dev_t device, std::string mount_point) {
  device_ = device;
  // With the slash included, cutting this many characters leaves no leading one: "/mnt/usb/a/"
  // becomes "a/".
  device_root_ = mount_point.size() > 1 ? mount_point + "/" : mount_point;
}

FSEventStreamEventFlags fs_event_stream::own_flags(bool by_this_process) const {
  if (!(flags_ & kFSEventStreamCreateFlagMarkSelf)) return 0;
  // The mark for others' changes lets deliver() drop the own-event flag from an event that merged
  // both kinds; it is stripped there too.
  return by_this_process ? FSEventStreamEventFlags{kFSEventStreamEventFlagOwnEvent} : kOthersChange;
}

std::vector<std::string> fs_event_stream::watched_paths() const {
  std::vector<std::string> paths;
  for (std::string path : root_paths()) {
    if (device_) {
      // For "/mnt/usb/", "/mnt/usb/a" gives "a/" and then "a". The mount point itself, cut at its
      // own 8 characters, gives "/" and then an empty path.
      path =
          (path.size() > 1 ? path + "/" : path).substr(std::min(path.size(), device_root_.size()));
      if (!path.empty() && path.back() == '/') path.pop_back();
    }
    paths.push_back(std::move(path));
  }
  return paths;
}

std::string fs_event_stream::description() {
  std::string paths;
  for (const std::string &p : watched_paths()) paths += (paths.empty() ? "" : ", ") + p;
  const char *state = delivery_.state();
  const char *backend = backend_name();
  // Only the bounded fields go through this buffer; the paths, of any length, are joined as
  // strings.
  char text[256];
  std::snprintf(text, sizeof text,
                "{flags = 0x%" PRIx32 ", latency = %g, since = %" PRIu64 ", latest = %" PRIu64
                ", device = %lu, state = %s, backend = %s}",
                flags_, std::chrono::duration<double>(gathering_.coalescer().latency()).count(),
                since_, latest_id_.load(), static_cast<unsigned long>(device_), state,
                backend ? backend : "none");
  char head[64];
  std::snprintf(head, sizeof head, "<FSEventStream %p> paths = (", static_cast<void *>(this));
  return head + paths + ") " + text;
}

// A batch as the client's callback takes it: the flags reported (an item's
// recent history, the own-event mark), the ids, and the paths in the form
// the stream was made for: C strings, CFStrings, or extended data.
#include <sys/stat.h>

#include <algorithm>

#include "stream.h"

using namespace platform::fsevents;

void fs_event_stream::deliver(std::vector<ChangeEvent> &batch) {
  const std::size_t n = batch.size();
  std::vector<FSEventStreamEventFlags> flags(n);
  std::vector<FSEventStreamEventId> ids(n);
  FSEventStreamEventId latest = 0;
  const bool accumulate = history_ && !per_delivery_;
  // The clock only for an item's history: folder-level events have none.
  const ItemHistory::Clock::time_point now =
      accumulate ? ItemHistory::Clock::now() : ItemHistory::Clock::time_point{};
  for (std::size_t i = 0; i < n; ++i) {
    flags[i] =
        accumulate ? history_->accumulate(batch[i].path, batch[i].flags, now) : batch[i].flags;
    ids[i] = batch[i].id;
    latest = std::max(latest, ids[i]);
  }
  if (latest) latest_id_.store(latest);
  if (flags_ & kFSEventStreamCreateFlagMarkSelf) {
    // Own only when every change merged into the event was.
    for (FSEventStreamEventFlags &f : flags)
      if (f & kOthersChange) f &= ~(kOthersChange | kFSEventStreamEventFlagOwnEvent);
  }
  if (device_) {
    for (ChangeEvent &e : batch) e.path.erase(0, std::min(e.path.size(), device_root_.size()));
  }
  if (flags_ & kFSEventStreamCreateFlagUseExtendedData) {
    if (CFArrayRef array = extended_data(batch)) {
      callback_(this, context_.info, n, const_cast<void *>(static_cast<const void *>(array)),
                flags.data(), ids.data());
      CFRelease(array);
    }
  } else if (flags_ & kFSEventStreamCreateFlagUseCFTypes) {
    // A folder name that is not UTF-8 has no string: its slot is null.
    std::vector<const void *> strings(n);
    for (std::size_t i = 0; i < n; ++i)
      strings[i] = CFStringCreateWithCString(kCFAllocatorDefault, batch[i].path.c_str(),
                                             kCFStringEncodingUTF8);
    CFArrayRef array =
        CFArrayCreate(kCFAllocatorDefault, strings.data(), static_cast<CFIndex>(n), nullptr);
    if (array) {
      callback_(this, context_.info, n, const_cast<void *>(static_cast<const void *>(array)),
                flags.data(), ids.data());
      CFRelease(array);
    }
    for (const void *s : strings)
      if (s) CFRelease(s);
  } else {
    std::vector<char *> paths(n);
    for (std::size_t i = 0; i < n; ++i) paths[i] = batch[i].path.data();
    callback_(this, context_.info, n, paths.data(), flags.data(), ids.data());
  }
}

CFArrayRef fs_event_stream::extended_data(std::vector<ChangeEvent> &batch) {
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  if (!array) return nullptr;
  for (const ChangeEvent &e : batch) {
    std::uint64_t inode = e.inode;
    // Folder-level events name the folder: its own inode, as it is now.
    struct stat st;
    if (!inode && !(flags_ & kFSEventStreamCreateFlagFileEvents) &&
        lstat((device_ ? device_root_ + e.path : e.path).c_str(), &st) == 0)
      inode = st.st_ino;
    const void *keys[2];
    const void *values[2];
    CFIndex count = 0;
    CFStringRef path =
        CFStringCreateWithCString(kCFAllocatorDefault, e.path.c_str(), kCFStringEncodingUTF8);
    const auto file_id = static_cast<int64_t>(inode);
    CFNumberRef number =
        inode ? CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &file_id) : nullptr;
    // A name that is not UTF-8 has no string: its dictionary has no path.
    if (path) keys[count] = kFSEventStreamEventExtendedDataPathKey, values[count++] = path;
    if (number) keys[count] = kFSEventStreamEventExtendedFileIDKey, values[count++] = number;
    CFDictionaryRef entry =
        CFDictionaryCreate(kCFAllocatorDefault, keys, values, count, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    CFRelease(path);
    CFRelease(number);
    if (!entry) {
      CFRelease(array);
      return nullptr;
    }
    CFArrayAppendValue(array, entry);
    CFRelease(entry);
  }
  if (CFArrayGetCount(array) != static_cast<CFIndex>(batch.size())) {
    CFRelease(array);  // memory was short: no partial batch
    return nullptr;
  }
  return array;
}

// The C entry points of event streams and their introspection.
#include <platform/control.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../export.h"
#include "own_group.h"
#include "stream.h"
#include "stream_registry.h"

using platform::fsevents::StreamHandle;

namespace {

// "/a//b/./c/../d" -> "/a/b/d": absolute and clean by its spelling alone, so
// that a path through a symbolic link keeps the link.
std::string clean_path(const std::string &path) {
  // Built in place: each part is appended as "/part", ".." cuts back to the
  // slash before the last one.
  std::string out;
  // A path with no leading slash gains one, so the result is at most one byte longer.
  out.reserve(path.size() + 1);
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string_view part(path.data() + at, slash - at);
    if (part == "..") {
      // On an empty result rfind() gives npos and min() keeps the size at 0, so "/.." stays at the
      // root. "/a/b" is cut at 2, to "/a".
      out.resize(std::min(out.size(), out.rfind('/')));
    } else if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    at = slash + 1;
  }
  // Only the root ends in a slash: "/a/" gives "/a", while ".", "/" and "a/.." give "/".
  return out.empty() ? "/" : out;
}

// `path` against the current folder when it is relative; false when that
// folder has no name (removed, or too long a path).
bool make_absolute(std::string &path) {
  // Callers turn an empty path away first; here it would become the current folder.
  if (path[0] == '/') return true;
  // Given a null buffer and size 0, getcwd() allocates the buffer with malloc, hence the free()
  // below.
  char *here = getcwd(nullptr, 0);
  if (!here) return false;
  path = std::string(here) + "/" + path;
  std::free(here);
  return true;
}

// False for a null string or a failed conversion; `out` may then hold leftovers and is not to be
// used.
bool utf8_of(CFStringRef s, std::string &out) {
  if (!s) return false;
  // Each UTF-16 unit takes at most three bytes of UTF-8.
  out.resize(static_cast<std::size_t>(CFStringGetLength(s)) * 3 + 1);
  if (!CFStringGetCString(s, out.data(), static_cast<CFIndex>(out.size()), kCFStringEncodingUTF8))
    return false;
  // Drops the terminator and the unused tail: "é" is one unit, gets 4 bytes, fills 2 and is cut to
  // 2.
  out.resize(out.find('\0'));
  return true;
}

}  // namespace

extern "C" {

// Arguments are checked and converted before the stream is made, so a refusal leaves no stream to
// undo. One bad path refuses the whole list. The nothrow new can give null as well, which is why
// the stream is tested before set_since().
PLATFORM_EXPORT FSEventStreamRef FSEventStreamCreate(CFAllocatorRef, FSEventStreamCallback callback,
                                                     FSEventStreamContext *context,
                                                     CFArrayRef pathsToWatch,
                                                     FSEventStreamEventId sinceWhen,
                                                     CFTimeInterval latency,
                                                     FSEventStreamCreateFlags flags) {
  if (!callback || !pathsToWatch) return nullptr;
  // Dictionaries are CoreFoundation types: extended data needs them asked for.
  if ((flags & kFSEventStreamCreateFlagUseExtendedData) &&
      !(flags & kFSEventStreamCreateFlagUseCFTypes))
    return nullptr;
  CFIndex count = CFArrayGetCount(pathsToWatch);
  if (count <= 0) return nullptr;
  std::vector<std::string> roots;
  for (CFIndex i = 0; i < count; ++i) {
    std::string path;
    // make_absolute() has to come before clean_path(), which would turn "a" into "/a" whatever the
    // current folder is.
    if (!utf8_of(static_cast<CFStringRef>(CFArrayGetValueAtIndex(pathsToWatch, i)), path) ||
        path.empty() || !make_absolute(path))
      return nullptr;
    roots.push_back(clean_path(path));
  }
  auto *stream =
      new (std::nothrow) fs_event_stream(callback, context, std::move(roots), latency, flags);
  if (stream) stream->set_since(sinceWhen);
  return stream;
}

// Takes absolute paths only, where FSEventStreamCreate() resolves relative ones. set_exclusions()
// is reached once every entry has passed, so a bad entry changes nothing. An empty array passes on
// an empty list.
PLATFORM_EXPORT Boolean FSEventStreamSetExclusionPaths(FSEventStreamRef stream,
                                                       CFArrayRef pathsToExclude) {
  StreamHandle live(stream);
  if (!live || !pathsToExclude) return false;
  const CFIndex count = CFArrayGetCount(pathsToExclude);
  if (count < 0 || count > kFSEventStreamMaxExclusionPaths) return false;
  std::vector<std::string> paths;
  for (CFIndex i = 0; i < count; ++i) {
    std::string path;
    if (!utf8_of(static_cast<CFStringRef>(CFArrayGetValueAtIndex(pathsToExclude, i)), path) ||
        path.empty() || path[0] != '/')
      return false;
    // Spelled the way the roots are, so that "/a/./b" and "/a/b" compare as equal.
    paths.push_back(clean_path(path));
  }
  return live->set_exclusions(std::move(paths));
}

PLATFORM_EXPORT void FSEventStreamScheduleWithRunLoop(FSEventStreamRef stream, CFRunLoopRef runLoop,
                                                      CFStringRef runLoopMode) {
  // The handle tests false for a stream that is not among the live ones, and the call then does
  // nothing.
  if (StreamHandle live{stream}) live->schedule(runLoop, runLoopMode);
}

PLATFORM_EXPORT Boolean FSEventStreamStart(FSEventStreamRef stream) {
  StreamHandle live(stream);
  // A failed start returns here, without the wait below.
  if (!live || !live->start()) return false;
  // So that every change after Start returns is delivered as itself, not
  // within a must-scan of a folder not watched yet.
  live->wait_until_watched();
  return true;
}

PLATFORM_EXPORT void FSEventStreamStop(FSEventStreamRef stream) {
  if (StreamHandle live{stream}) live->stop();
}

PLATFORM_EXPORT void FSEventStreamInvalidate(FSEventStreamRef stream) {
  if (StreamHandle live{stream}) live->invalidate();
}

PLATFORM_EXPORT void FSEventStreamRelease(FSEventStreamRef stream) {
  if (StreamHandle live{stream}) live->release();
}

PLATFORM_EXPORT long platform_live_stream_count(void) {
  return platform::fsevents::live_streams().load();
}

PLATFORM_EXPORT FSEventStreamCreateFlags
platform_stream_create_flags(ConstFSEventStreamRef stream) {
  return stream ? stream->create_flags() : 0;
}

PLATFORM_EXPORT const char *platform_stream_backend(ConstFSEventStreamRef stream) {
  return stream ? const_cast<FSEventStreamRef>(stream)->backend_name() : nullptr;
}

PLATFORM_EXPORT long platform_stream_watched_folders(ConstFSEventStreamRef stream) {
  return stream ? const_cast<FSEventStreamRef>(stream)->watched_folders() : 0;
}

PLATFORM_EXPORT Boolean platform_stream_is_ready(ConstFSEventStreamRef stream) {
  return stream && const_cast<FSEventStreamRef>(stream)->is_ready();
}

PLATFORM_EXPORT Boolean platform_stream_set_single_folder(FSEventStreamRef stream, Boolean single) {
  using platform::fsevents::Reach;
  return stream && stream->set_reach(single ? Reach::folder : Reach::tree);
}

PLATFORM_EXPORT Boolean platform_stream_set_flags_per_delivery(FSEventStreamRef stream,
                                                               Boolean per_delivery) {
  StreamHandle live(stream);
  return live && live->set_flags_per_delivery(per_delivery);
}

PLATFORM_EXPORT Boolean platform_stream_exclude_folder_names(FSEventStreamRef stream,
                                                             CFArrayRef names) {
  StreamHandle live(stream);
  if (!live || !names) return false;
  std::vector<std::string> kept;
  for (CFIndex i = 0, count = CFArrayGetCount(names); i < count; ++i) {
    std::string name;
    // is_excluded() compares a name with one path part at a time, so a name holding a slash could
    // match nothing, and cleaned paths have no "." or ".." parts. One bad name refuses the list
    // before set_excluded_names() is called.
    if (!utf8_of(static_cast<CFStringRef>(CFArrayGetValueAtIndex(names, i)), name) ||
        name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return false;
    kept.push_back(std::move(name));
  }
  return live->set_excluded_names(std::move(kept));
}

PLATFORM_EXPORT long platform_stream_unwatched_folders(ConstFSEventStreamRef stream,
                                                       PlatformUnwatchedCause cause) {
  // Valid causes run from kPlatformUnwatchedAnyCause up to, but not including, kUnwatchedCauses.
  // Others, and a null stream, give 0, which a caller cannot tell from a count of none.
  if (!stream || cause < kPlatformUnwatchedAnyCause ||
      cause >= platform::fsevents::kUnwatchedCauses)
    return 0;
  return stream->unwatched_folders(cause);
}

PLATFORM_EXPORT void platform_set_stream_start_wait(CFTimeInterval seconds) {
  // NaN is tested apart because `NaN < 0` is false, which would let it be stored. -1 gives the
  // default wait, while 0 is stored as 0.
  platform::fsevents::start_wait().store(
      std::isnan(seconds) || seconds < 0 ? platform::fsevents::kDefaultStartWait : seconds);
}

// Zero and negative values are all passed on as 0, so -1 and 0 have the same effect.
PLATFORM_EXPORT void platform_set_own_process_group(pid_t group) {
  platform::fsevents::set_own_process_group(group > 0 ? group : 0);
}

PLATFORM_EXPORT void platform_set_stream_pending_cap(long entries) {
  // Zero or less stores 1 << 20, which is 1048576; the smallest cap that can be set here is 1.
  platform::fsevents::pending_cap().store(entries > 0 ? entries : 1 << 20);
}

}  // extern "C"

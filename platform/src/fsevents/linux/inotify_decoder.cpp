/*
 * Checks each record's header, length and name before writing any field, so a rejected record
 * leaves both the caller's record and the cursor as they were.
 */
#include "inotify_decoder.h"

#include <sys/inotify.h>

#include <cstring>

namespace platform::fsevents {
namespace {

static_assert(sizeof(inotify_event) == InotifyRecords::kHeaderSize);
constexpr std::size_t kWdAt = offsetof(inotify_event, wd), kMaskAt = offsetof(inotify_event, mask),
                      kCookieAt = offsetof(inotify_event, cookie),
                      kLenAt = offsetof(inotify_event, len);

template <class T>
T load(std::string_view bytes, std::size_t at) {
  T value;
  // Copied out rather than read through a cast pointer, since the bytes carry no promise of
  // alignment for T.
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

bool entry_name(std::string_view name) {
  return name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

bool InotifyRecords::next(InotifyRecord &record) {
  if (malformed_ || at_ == bytes_.size()) return false;
  const std::string_view rest = bytes_.substr(at_);
  if (rest.size() < kHeaderSize) {
    malformed_ = true;
    return false;
  }
  const auto len = load<std::uint32_t>(rest, kLenAt);
  // Subtracting cannot wrap, as the header is known to fit; with 48 bytes left, a len of 32 passes
  // and 33 is malformed.
  if (len > rest.size() - kHeaderSize) {
    malformed_ = true;
    return false;
  }
  // A name is ended by at least one NUL, within its length.
  const std::string_view padded = rest.substr(kHeaderSize, len);
  const std::size_t end = padded.find('\0');
  const std::string_view name = padded.substr(0, end);
  // A len of 0 is valid and gives an empty name, but a nonzero len holding only NULs is malformed.
  if (len > 0 && (end == std::string_view::npos || name.empty() || !entry_name(name))) {
    malformed_ = true;
    return false;
  }
  record.wd = load<std::int32_t>(rest, kWdAt);
  record.mask = load<std::uint32_t>(rest, kMaskAt);
  record.cookie = load<std::uint32_t>(rest, kCookieAt);
  record.name = name;
  record.bytes = rest.substr(0, kHeaderSize + len);
  // Steps over the padding too: a len of 16 holding "a.txt" moves the cursor by 32.
  at_ += record.bytes.size();
  return true;
}

}  // namespace platform::fsevents

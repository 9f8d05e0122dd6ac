// Decoding what an inotify descriptor reads: records of a fixed header
// (watch, mask, cookie, name length) and a name padded with NULs. A pure
// function over bytes, strict about every length, so that nothing outside
// the buffer is ever read, however the bytes are cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::fsevents {

struct InotifyRecord {
  std::int32_t wd = -1;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  // The entry's name, without its padding; empty for an event on the watched
  // folder itself. Never holds '/' or NUL, and is never "." or "..".
  std::string_view name;
  // The whole record as it stood in the buffer, padding included.
  std::string_view bytes;
};

// Walks the records of one buffer, in order, as views into it.
class InotifyRecords {
 public:
  explicit InotifyRecords(std::string_view bytes) : bytes_(bytes) {}

  // The next record; false at the end of the buffer and at a malformed
  // record (a header or name cut off, a name that could not be an entry's),
  // where the walk stops for good.
  bool next(InotifyRecord &record);
  // Whether the walk stopped at a malformed record rather than the end.
  bool malformed() const { return malformed_; }
  // Bytes of the well-formed records walked so far.
  std::size_t consumed() const { return at_; }

  // The size of a record's fixed header.
  static constexpr std::size_t kHeaderSize = 16;

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool malformed_ = false;
};

}  // namespace platform::fsevents

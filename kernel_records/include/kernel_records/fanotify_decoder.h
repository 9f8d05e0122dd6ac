// Decoding what a fanotify descriptor reads: fixed metadata followed by
// variable-length information records. A pure function over bytes, strict
// about every length, so that nothing outside the buffer is ever read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace platform::fsevents {

// A directory named by an information record: its file system and handle,
// and, for records that carry one, the entry name inside it.
struct FanotifyDir {
  // File system id, handle length, handle type and handle bytes, as they
  // stand in the record: equal bytes mean the same directory.
  std::string_view key;
  // The handle alone (length, type, bytes), for open_by_handle_at.
  std::string_view handle;
  // Empty when the record has no name; "." for an event on the directory itself.
  std::string_view name;
};

struct FanotifyEvent {
  std::uint64_t mask = 0;
  std::int32_t fd = -1;  // an open descriptor the reader must close, or -1
  std::int32_t pid = 0;
  FanotifyDir dir;      // the directory and entry name (or the one of a rename's origin)
  FanotifyDir new_dir;  // a rename's destination; empty key otherwise
  // The object's own key (file system id and handle, as for a directory),
  // when the group asks for it: on directory-entry events, the entry made,
  // removed or renamed. Empty otherwise.
  std::string_view target;
};

// Appends the events in `bytes` to `out`, views into `bytes`. Information
// records of kinds not used here are skipped. False when a record is
// malformed: decoding stops there, and what came before it stands.
bool decode_fanotify(std::string_view bytes, std::vector<FanotifyEvent> &out);

}  // namespace platform::fsevents

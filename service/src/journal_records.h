// What the journal keeps: one row per change in a folder, named by its id.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace service {

// A change as the recorder saw it: the folder's absolute path, the entry's
// name in it (empty for the folder itself), item flags in the event
// service's bits, when it was read, and which folder it was: its handle key
// (file system id and file handle, which a new folder at the same path does
// not share), empty when that is not known.
struct Change {
  std::string folder;
  std::string name;
  std::uint32_t flags = 0;
  std::int64_t time_ns = 0;  // 0: when it is recorded
  std::string identity = {};
};

// In a change's flags: not seen as it happened but found afterwards by a
// catch-up scan of a gap (the platform's kPlatformEventFlagReconstructed).
constexpr std::uint32_t kReconstructedFlag = 0x80000000u;

using JournalUuid = std::array<std::uint8_t, 16>;

struct JournalState {
  std::uint64_t latest_id = 0;  // the last id recorded (or taken by a gap)
  // History is whole for every since-id at or after this; for an earlier one
  // it was pruned, purged, or not recorded (the service was down, the disk full).
  std::uint64_t complete_since = 0;
  JournalUuid uuid{};
};

}  // namespace service

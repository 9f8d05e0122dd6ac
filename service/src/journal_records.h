// What the journal keeps: one row per change in a folder, named by its id.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace service {

// A change as the recorder saw it: the folder's absolute path, the entry's
// name in it (empty for the folder itself), item flags in the event
// service's bits, and when it was read.
struct Change {
  std::string folder;
  std::string name;
  std::uint32_t flags = 0;
  std::int64_t time_ns = 0;  // 0: when it is recorded
};

// In a change's flags: not seen as it happened but found afterwards by a
// catch-up scan of a gap (the platform's kPlatformEventFlagReconstructed).
constexpr std::uint32_t kReconstructedFlag = 0x80000000u;

// A change as the journal gives it back; views valid until the next row.
struct RecordedChange {
  std::uint64_t id = 0;
  std::int64_t time_ns = 0;
  std::int64_t folder_id = 0;  // the same folder has the same number within one reading
  std::string_view folder;
  std::string_view name;
  std::uint32_t flags = 0;
};

using JournalUuid = std::array<std::uint8_t, 16>;

struct JournalState {
  std::uint64_t latest_id = 0;  // the last id recorded (or taken by a gap)
  // History is whole for every since-id at or after this; for an earlier one
  // it was pruned, purged, or not recorded (the service was down, the disk full).
  std::uint64_t complete_since = 0;
  JournalUuid uuid{};
};

}  // namespace service

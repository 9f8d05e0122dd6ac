// One notification as one record of the chosen output format.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "options.h"

namespace dirsentry_cli {

struct Notification {
  timespec time;           // wall-clock time of delivery
  std::string_view watch;  // the folder operand it came through, as the host resolved it
  std::string_view path;   // the folder path as delivered, or the item's path with --files
  bool item = false;       // a file-level record: flags and id below are the event's
  uint32_t flags = 0;
  uint64_t id = 0;
};

// The flags that say more about a folder than that it changed: a rescan, a
// queue overflow, the root moved, a mount.
constexpr uint32_t kFolderSignalFlags = 0x000000e7;

// Plain: the escaped path and "\n"; null: the raw path and a NUL byte; in
// both, an item's kinds and a space before it. JSON:
// {"time":"<UTC ISO 8601, microseconds>","watch":...,"path":...} and "\n",
// with "watch_bytes"/"path_bytes" (base64 of the raw bytes) added for a value
// that is not valid UTF-8; an item adds "kinds" (names), "type" and "id", a
// folder "<name>":true for each of its signal flags (event_kinds names).
void append_record(std::string &out, OutputFormat format, const Notification &n);

void append_utc_time(std::string &out, const timespec &time);

}  // namespace dirsentry_cli

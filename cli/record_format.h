// One notification as one record of the chosen output format.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "options.h"

namespace dirsentry_cli {

struct Notification {
  timespec time;           // wall-clock time of delivery
  std::string_view watch;  // the folder operand it came through, as the host resolved it
  std::string_view path;   // the folder path as delivered
};

// Plain: the escaped path and "\n". Null: the raw path and a NUL byte. JSON:
// {"time":"<UTC ISO 8601, microseconds>","watch":...,"path":...} and "\n",
// with "watch_bytes"/"path_bytes" (base64 of the raw bytes) added for a value
// that is not valid UTF-8.
void append_record(std::string &out, OutputFormat format, const Notification &n);

}  // namespace dirsentry_cli

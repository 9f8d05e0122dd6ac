// Rescans, lost events and a watched folder that moved, told on standard
// error beside plain and NUL-ended output (JSON records carry the flags
// themselves): one line each, at most a few a second, then how many more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dirsentry_cli {

class RescanNotices {
 public:
  // Tells about `path` when `flags` hold a rescan or a root change.
  void tell(std::string_view path, uint32_t flags);
  // Tells how many were left untold once their second is over.
  void flush();
  // How long until flush() has a count to tell; infinite when it has none.
  double seconds_to_flush() const;

 private:
  double window_start_ = -1.0;
  std::size_t told_in_window_ = 0;
  std::size_t untold_ = 0;
};

// The line for one event, without "dirsentry: " and the newline; empty for
// flags that need none.
std::string rescan_notice(std::string_view path, uint32_t flags);

}  // namespace dirsentry_cli

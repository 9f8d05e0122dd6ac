/*
 * Writes start-up feedback to standard error, with times measured from the caller's started_at on
 * the monotonic clock. Progress is drawn without a newline so that the next text can overwrite it,
 * and the final line clears it first. A quiet report writes nothing.
 */
#include "startup_report.h"

#include <unistd.h>

#include <cstdio>

#include "monotonic_clock.h"

namespace dirsentry_cli {
namespace {

// Progress appears only once start-up has taken this long, and is redrawn at
// most this often.
constexpr double kProgressAfter = 1.0;
constexpr double kProgressEvery = 0.1;

}  // namespace

StartupReport::StartupReport(bool quiet, double started_at)
    : quiet_(quiet), terminal_(isatty(STDERR_FILENO) == 1), started_at_(started_at) {}

// True means the old line is already erased and the time noted, so the caller must draw at once.
// With started_at_ at 5.0, the first drawing comes no earlier than 6.0 and the next 0.1 seconds
// after it.
bool StartupReport::progress_due() {
  if (quiet_ || !terminal_) return false;
  double now = monotonic_seconds();
  if (now - started_at_ < kProgressAfter || now - last_shown_ < kProgressEvery) return false;
  last_shown_ = now;
  progress_shown_ = true;
  std::fputs("\r\033[K", stderr);
  return true;
}

void StartupReport::waiting_for_platform(long folders_watched) {
  if (!progress_due()) return;
  std::fprintf(stderr, "watching: %ld folders ready", folders_watched);
  std::fflush(stderr);
}

void StartupReport::watching(size_t watched, size_t folders) {
  if (quiet_) return;
  // Set only on a terminal, so redirected output gets no control codes.
  if (progress_shown_) std::fputs("\r\033[K", stderr);
  // Adding 0.5 rounds to the nearest millisecond: 1234.6 becomes 1235.
  long ms = static_cast<long>((monotonic_seconds() - started_at_) * 1000.0 + 0.5);
  const char *noun = folders == 1 ? "folder" : "folders";
  if (watched == folders)
    std::fprintf(stderr, "watching %zu %s (%ld ms)\n", folders, noun, ms);
  else
    std::fprintf(stderr, "watching %zu of %zu %s (%ld ms)\n", watched, folders, noun, ms);
  std::fflush(stderr);
}

void StartupReport::watching_trees(size_t trees) {
  if (quiet_) return;
  if (progress_shown_) std::fputs("\r\033[K", stderr);
  long ms = static_cast<long>((monotonic_seconds() - started_at_) * 1000.0 + 0.5);
  std::fprintf(stderr, "watching %zu %s (%ld ms)\n", trees, trees == 1 ? "tree" : "trees", ms);
  std::fflush(stderr);
}

}  // namespace dirsentry_cli

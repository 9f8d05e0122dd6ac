/*
 * Sorts the events of a history replay from the changes in it, and prints the newest event id. The
 * replay counts down streams as each tells that its history is done; until the count is zero,
 * reconstructed records are tallied and rescans are warned about. The journal is asked for the
 * reason at the first such warning and the answer is kept for later ones.
 */
#include "history_session.h"

#include <platform/FSEvents.h>
#include <platform/control.h>
#include <time.h>

#include <cstdio>
#include <string>

#include "failure.h"

namespace dirsentry_cli {
namespace {

// Taken off the Unix time to get the time scale that the event id lookup below is given.
constexpr double kAbsoluteTimeEpoch = 978307200.0;

}  // namespace

// With no history to replay the count starts at zero, so over() holds from the first event.
HistoryReplay::HistoryReplay(std::uint64_t since, std::size_t streams)
    : since_(since), streams_left_(has_history(since) ? streams : 0) {}

// With two streams, the first end marker is swallowed silently and the second writes the note, if
// anything was reconstructed.
bool HistoryReplay::take_own_event(std::string_view path, std::uint32_t flags) {
  if (flags & kFSEventStreamEventFlagHistoryDone) {
    if (streams_left_ > 0 && --streams_left_ == 0 && reconstructed_ > 0)
      write_message(
          "note: the journal service was not recording for a while; a catch-up scan "
          "covered that spell: " +
          std::to_string(reconstructed_) + " records found afterwards, " +
          std::to_string(rescans_) +
          " of them folders to look through again (for what was removed or renamed "
          "away)");
    return true;
  }
  if (over()) return false;
  // Tested before the plain rescan, so that a reconstructed folder is counted and not warned
  // about.
  if (flags & kPlatformEventFlagReconstructed) {
    ++reconstructed_;
    rescans_ += (flags & kFSEventStreamEventFlagMustScanSubDirs) != 0;
  } else if (flags & kFSEventStreamEventFlagMustScanSubDirs) {
    if (!journal_) journal_ = reach_journal();
    write_message("warning: no history reaches back that far for " + quoted(path) + ": " +
                  short_history_reason(*journal_, since_) +
                  "; everything below it may have changed");
  }
  return false;
}

bool HistoryReplay::has_history(std::uint64_t since) { return since < FSEventsGetCurrentEventId(); }

int print_latest_id() {
  // Without the service every id would be made up: a later --since could
  // only warn that no history reaches back to it.
  JournalReach journal = reach_journal();
  if (!journal.answered) {
    write_message("cannot tell the latest event id: " + short_history_reason(journal, 0));
    return kExitNoJournal;
  }
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const double seconds = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 - kAbsoluteTimeEpoch;
  // The flush makes a failed write show here, while it can still become the exit status.
  if (std::printf("%llu\n", static_cast<unsigned long long>(
                                FSEventsGetLastEventIdForDeviceBeforeTime(0, seconds))) < 0 ||
      std::fflush(stdout) != 0)
    return kExitOutputError;
  return kExitOk;
}

}  // namespace dirsentry_cli

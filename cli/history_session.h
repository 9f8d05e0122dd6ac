// --since and --latest-id: what changed while nobody was looking, from the
// journal service's history. A session with --since watches through
// platform streams that first replay the history since then; this tells
// their replays apart from the changes they report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "journal_reach.h"

namespace dirsentry_cli {

class HistoryReplay {
 public:
  // `streams` streams replaying the history since `since`.
  HistoryReplay(std::uint64_t since, std::size_t streams);

  // Whether an event is the replay's own rather than a change: the end of a
  // stream's history. A rescan during the replay (a history that does not
  // reach back to `since`) is warned about, and stays a change; records a
  // catch-up scan made for a spell the journal missed are counted, and told
  // of once every history is over.
  bool take_own_event(std::string_view path, std::uint32_t flags);

  // Every stream has told all of its history.
  bool over() const { return streams_left_ == 0; }

  // Whether an id has any history before now: the largest id stands for
  // "from now on", and later ones have none yet.
  static bool has_history(std::uint64_t since);

 private:
  std::uint64_t since_;
  std::size_t streams_left_;
  long reconstructed_ = 0, rescans_ = 0;  // during the replay
  std::optional<JournalReach> journal_;   // asked when a warning needs it
};

// Prints the current event id. Returns the exit status.
int print_latest_id();

}  // namespace dirsentry_cli

// Whether the journal service answers, and how far back its history goes:
// what --latest-id needs, and what a warning of a short history names.
#pragma once

#include <cstdint>
#include <string>

namespace dirsentry_cli {

struct JournalReach {
  std::string socket;  // where the service was looked for
  bool answered = false;
  std::string error;                 // why it did not answer
  std::uint64_t complete_since = 0;  // the oldest id its history is whole from
};

JournalReach reach_journal();

// Why no history reaches back to `since`, for a warning: the socket that
// did not answer, or the span the journal no longer holds.
std::string short_history_reason(const JournalReach &reach, std::uint64_t since);

}  // namespace dirsentry_cli

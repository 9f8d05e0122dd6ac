// Whether the journal service answers, and how far back its history goes:
// what --latest-id needs, and what a warning of a short history names.
#pragma once

#include <journal_wire/journal_wire.h>

#include <cstdint>
#include <string>

namespace dirsentry_cli {

struct JournalReach {
  std::string socket;  // where the service was looked for
  bool answered = false;
  std::string error;                 // why it did not answer
  std::uint64_t complete_since = 0;  // the oldest id its history is whole from
  journal_wire::HistoryStart start = journal_wire::HistoryStart::unknown;  // what took place there
};

JournalReach reach_journal();

// Why no history reaches back to `since`, for a warning: the socket that
// did not answer, or the span the journal does not hold whole and why.
std::string short_history_reason(const JournalReach &reach, std::uint64_t since);

}  // namespace dirsentry_cli

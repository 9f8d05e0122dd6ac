/*
 * Asks the journal service once for its state and keeps the answer, or the error, in a plain
 * struct. short_history_reason() later words that struct for a message without asking again.
 */
#include "journal_reach.h"

#include <journal_wire/journal_client.h>

#include "failure.h"

namespace dirsentry_cli {

JournalReach reach_journal() {
  JournalReach reach;
  reach.socket = journal_wire::socket_path();
  journal_wire::Client client;
  journal_wire::JournalInfo info;
  // The state is asked for only over a connection that was made, and whichever step fails leaves
  // its message in `error`. On failure the two fields below come from an `info` that no successful
  // call filled, so `answered` has to be read first.
  reach.answered = client.connect(reach.socket, reach.error) && client.state(info, reach.error);
  reach.complete_since = info.complete_since;
  reach.start = info.start;
  return reach;
}

namespace {

const char *what_took_place(journal_wire::HistoryStart start) {
  using journal_wire::HistoryStart;
  // No default label, so a compiler can warn when a new cause is added without words; a value
  // outside the list still gets the last sentence.
  switch (start) {
    case HistoryStart::journal_began:
      return "the journal began there";
    case HistoryStart::forgotten:
      return "older history was pruned to keep the journal within its size, or purged";
    case HistoryStart::not_recorded:
      return "the service was not recording for a while, and no catch-up scan could cover that "
             "spell";
    case HistoryStart::being_scanned:
      return "the service was not recording for a while; a catch-up scan of that spell is under "
             "way";
    case HistoryStart::partly_reconstructed:
      return "the service was not recording for a while; a catch-up scan covered that spell for "
             "some folders only";
    case HistoryStart::unknown:
      break;
  }
  return "the service does not say why";
}

}  // namespace

// With whole history from event 250, a `since` of 100 names the span 100 to 250 and its cause; a
// `since` of 300 gets the last sentence, with no cause.
std::string short_history_reason(const JournalReach &reach, std::uint64_t since) {
  if (!reach.answered)
    return "no journal service answers at " + quoted(reach.socket) + " (" + reach.error + ")";
  if (since < reach.complete_since)
    return "the journal at " + quoted(reach.socket) + " holds no whole history from event " +
           std::to_string(since) + " to " + std::to_string(reach.complete_since) + " (" +
           what_took_place(reach.start) + ")";
  return "the journal at " + quoted(reach.socket) +
         " does not hold the whole history since event " + std::to_string(since);
}

}  // namespace dirsentry_cli

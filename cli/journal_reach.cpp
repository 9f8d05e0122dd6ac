#include "journal_reach.h"

#include <journal_wire/journal_client.h>

#include "failure.h"

namespace dirsentry_cli {

JournalReach reach_journal() {
  JournalReach reach;
  reach.socket = journal_wire::socket_path();
  journal_wire::Client client;
  journal_wire::JournalInfo info;
  reach.answered = client.connect(reach.socket, reach.error) && client.state(info, reach.error);
  reach.complete_since = info.complete_since;
  return reach;
}

std::string short_history_reason(const JournalReach &reach, std::uint64_t since) {
  if (!reach.answered)
    return "no journal service answers at " + quoted(reach.socket) + " (" + reach.error + ")";
  if (since < reach.complete_since)
    return "the journal at " + quoted(reach.socket) + " holds no whole history from event " +
           std::to_string(since) + " to " + std::to_string(reach.complete_since) +
           " (pruned or reset)";
  return "the journal at " + quoted(reach.socket) +
         " does not hold the whole history since event " + std::to_string(since);
}

}  // namespace dirsentry_cli

#include "history_replay.h"

#include "event_id.h"
#include "journal_client.h"

namespace platform::fsevents {

bool asks_for_history(FSEventStreamEventId since) {
  return since != kFSEventStreamEventIdSinceNow && since < current_event_id();
}

ReplayedHistory fetch_history(FSEventStreamEventId since, const std::vector<std::string> &folders) {
  ReplayedHistory history;
  journal_wire::Client client;
  journal_wire::JournalInfo info;
  std::string error;
  bool whole = false;
  const bool answered =
      client.connect(journal_wire::socket_path(), error) &&
      client.history(
          since, folders,
          [&](const journal_wire::WireChange &c) {
            history.changes.push_back({std::string(c.folder), std::string(c.name), c.flags, c.id});
          },
          info, whole, error);
  if (!answered) return {};
  history.whole = whole;
  history.last_id = info.latest_id;
  return history;
}

}  // namespace platform::fsevents

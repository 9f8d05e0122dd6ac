#include "history_replay.h"

#include <journal_wire/journal_client.h>

#include "event_id.h"

namespace platform::fsevents {

bool asks_for_history(FSEventStreamEventId since) {
  return since != kFSEventStreamEventIdSinceNow && since < current_event_id();
}

HistoryEnd fetch_history(FSEventStreamEventId since, const std::vector<std::string> &folders,
                         const SizeFn &size, const ChangeFn &change) {
  journal_wire::Client client;
  journal_wire::JournalInfo info;
  std::string error;
  bool whole = false;
  const bool answered =
      client.connect(journal_wire::socket_path(), error) &&
      client.history(
          since, folders,
          [&](const journal_wire::WireChange &c) { change(c.folder, c.name, c.flags, c.id); }, info,
          whole, error, size);
  if (!answered) return {};
  return {whole, info.latest_id};
}

}  // namespace platform::fsevents

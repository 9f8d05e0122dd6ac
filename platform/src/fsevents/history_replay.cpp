/*
 * Runs one blocking journal request per fetch, while FetchStop holds the descriptors of the
 * requests under way so that another thread can break their waits.
 */
#include "history_replay.h"

#include <journal_wire/journal_client.h>
#include <sys/socket.h>

#include <algorithm>

#include "event_id.h"

namespace platform::fsevents {

bool asks_for_history(FSEventStreamEventId since) {
  return since != kFSEventStreamEventIdSinceNow && since < current_event_id();
}

void FetchStop::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // Shut down but not closed: each descriptor still belongs to its client, and its own fetch takes
  // it off the list.
  for (int fd : fds_) shutdown(fd, SHUT_RDWR);
}

bool FetchStop::attach(int fd) {
  std::lock_guard lock(mutex_);
  // Checked under the lock stop() takes, so a connection is either listed before the shutdown or
  // refused here, never missed in between.
  if (stopped_) return false;
  fds_.push_back(fd);
  return true;
}

void FetchStop::detach(int fd) {
  std::lock_guard lock(mutex_);
  std::erase(fds_, fd);
}

HistoryEnd fetch_history(FSEventStreamEventId since, const std::vector<std::string> &folders,
                         const SizeFn &size, const ChangeFn &change, FetchStop &stop) {
  journal_wire::Client client;
  journal_wire::JournalInfo info;
  std::string error;
  bool whole = false;
  if (!client.connect(journal_wire::socket_path(), error) || !stop.attach(client.descriptor()))
    return {};
  const bool answered = client.history(
      since, folders,
      [&](const journal_wire::WireChange &c) { change(c.folder, c.name, c.flags, c.id); }, info,
      whole, error, size);
  // Before the client closes it, so that no other descriptor of that number is shut down.
  stop.detach(client.descriptor());
  if (!answered) return {};
  return {whole, info.latest_id};
}

}  // namespace platform::fsevents

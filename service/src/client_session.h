// One client's connection: its requests answered in turn from a journal
// connection of its own, with only the folders the client could list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "peer_credentials.h"

namespace service {

struct SessionLimits {
  int idle_ms = 60'000;      // between requests
  int frame_ms = 5'000;      // for the rest of a frame once begun
  int write_ms = 10'000;     // for a reply frame to leave
  int catch_up_ms = 10'000;  // for a catch-up scan of a gap a history reaches into
};

// What a session asks of the journal's writer.
struct JournalWriter {
  // Forgets history up to an id; false when it failed.
  std::function<bool(std::uint64_t)> purge_through;
  // Records every change the kernel has reported so far, so that a history
  // read next covers whatever happened before it was asked for, and every id
  // given out before the call is on disk; false when that did not happen by
  // a deadline (or the service is stopping).
  std::function<bool()> catch_up;
  // False while changes go unrecorded (a full disk): no history is whole then.
  std::function<bool()> recording;
  // Returns once no catch-up scan is under way for a gap after the since-id
  // given, or after the time given (ms) at the latest.
  std::function<void(std::uint64_t, int)> await_catch_up;
};

// Serves the connection `fd` until the client ends it, times out, or sends
// something malformed (which gets an error first). Closes nothing.
void serve_client(int fd, const PeerCredentials &peer, const std::string &journal_dir,
                  const JournalWriter &writer, const SessionLimits &limits);

}  // namespace service

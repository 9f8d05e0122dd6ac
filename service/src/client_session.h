// One client's connection: its requests answered in turn from a journal
// connection of its own, with only the folders the client could list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "peer_credentials.h"

namespace service {

struct SessionLimits {
  int idle_ms = 60'000;   // between requests
  int frame_ms = 5'000;   // for the rest of a frame once begun
  int write_ms = 10'000;  // for a reply frame to leave
};

// Forgets history up to an id, on the writer's side; false when it failed.
using PurgeThrough = std::function<bool(std::uint64_t)>;

// Serves the connection `fd` until the client ends it, times out, or sends
// something malformed (which gets an error first). Closes nothing.
void serve_client(int fd, const PeerCredentials &peer, const std::string &journal_dir,
                  const PurgeThrough &purge, const SessionLimits &limits);

}  // namespace service

// Who is at the other end of a Unix socket, as the kernel says (never as
// the peer says): its ids at connect time, supplementary groups included.
#pragma once

#include <sys/types.h>

#include <vector>

namespace service {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

bool peer_credentials(int socket, PeerCredentials &peer);

}  // namespace service

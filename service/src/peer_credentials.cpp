/*
 * Asks the kernel for the ids of a connected socket's peer, then for its supplementary groups, in
 * a buffer grown until they fit.
 */
#include "peer_credentials.h"

#include <sys/socket.h>

#include <cerrno>

namespace service {

bool peer_credentials(int socket, PeerCredentials &peer) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred)
    return false;
  peer.pid = cred.pid;
  peer.uid = cred.uid;
  peer.gid = cred.gid;
  peer.groups.assign(16, 0);
  for (;;) {
    size = static_cast<socklen_t>(peer.groups.size() * sizeof(gid_t));
    if (getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, peer.groups.data(), &size) == 0) break;
    // Too small: the kernel says how large a buffer it needs.
    if (errno != ERANGE || size <= peer.groups.size() * sizeof(gid_t)) return false;
    peer.groups.resize(size / sizeof(gid_t));
  }
  // On success size is the bytes filled in: 12 bytes keep 3 of the 16 entries.
  peer.groups.resize(size / sizeof(gid_t));
  return true;
}

}  // namespace service

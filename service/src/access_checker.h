// Whether a client could list a folder, asked of the kernel itself: a
// process forked with the client's ids calls access() for each folder, so
// that modes, ACLs and security modules all have their say.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "peer_credentials.h"

namespace service {

class AccessChecker {
 public:
  // Null with `error` set when no checking process can be made.
  static std::unique_ptr<AccessChecker> start(const PeerCredentials &peer, std::string &error);
  ~AccessChecker();
  AccessChecker(const AccessChecker &) = delete;
  AccessChecker &operator=(const AccessChecker &) = delete;

  // Read and search permission on `folder`; false too when it cannot be
  // told (gone, a path too long, the checker lost).
  bool can_list(std::string_view folder);

 private:
  AccessChecker(int socket, pid_t pid) : socket_(socket), pid_(pid) {}
  int socket_;
  pid_t pid_;
};

}  // namespace service

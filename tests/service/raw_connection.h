// A connection to the journal socket that sends whatever bytes a test
// likes, as a hostile client would.
#pragma once

#include <string>

#include <journal_wire/journal_wire.h>

class RawConnection {
 public:
  explicit RawConnection(const std::string &socket);
  ~RawConnection();
  RawConnection(const RawConnection &) = delete;
  RawConnection &operator=(const RawConnection &) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send_bytes(const std::string &bytes);
  bool send_frame(const std::string &body);
  // The next reply, parsed into `reply` (its views into `body`); false when
  // none came within the hang guard or it was malformed.
  bool next_reply(std::string &body, journal_wire::Reply &reply, double seconds = 20);
  // Whether the service ended the connection (within the hang guard).
  bool closed_by_peer(double seconds = 20);

 private:
  int fd_ = -1;
};

/*
 * Drives one stream socket to the journal service from the client's side. The constructor connects
 * or leaves the descriptor at -1, which a test checks before sending. Requests go out raw or
 * framed, while replies pass through the wire library's own reader and parser, and the descriptor
 * closes with the object.
 */
#include "raw_connection.h"

#include <journal_wire/frame_io.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

RawConnection::RawConnection(const std::string &socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Cut one byte short of the field, so the zero set above still ends the path.
  std::memcpy(addr.sun_path, socket.data(), std::min(socket.size(), sizeof addr.sun_path - 1));
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

bool RawConnection::send_bytes(const std::string &bytes) {
  return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool RawConnection::send_frame(const std::string &body) {
  std::string frame;
  journal_wire::append_frame(frame, body);
  return send_bytes(frame);
}

bool RawConnection::next_reply(std::string &body, journal_wire::Reply &reply, double seconds) {
  const auto wait = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  return journal_wire::read_frame(fd_, journal_wire::kMaxReply, wait, wait, body) ==
             journal_wire::FrameRead::frame &&
         journal_wire::parse_reply(body, reply);
}

bool RawConnection::closed_by_peer(double seconds) {
  pollfd p{fd_, POLLIN, 0};
  char byte;
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (std::chrono::steady_clock::now() < until) {
    if (poll(&p, 1, 100) > 0) {
      // Readable may mean leftover bytes rather than the end, so they are taken one by one until
      // recv() gives 0.
      const ssize_t n = recv(fd_, &byte, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) continue;
    }
  }
  return false;
}

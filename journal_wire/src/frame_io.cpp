/*
 * Moves one length-prefixed frame at a time across a socket, in either direction. Both directions
 * run the same loop: work out the time left until a steady-clock deadline, poll for at most that
 * long, then transfer whatever the socket takes without blocking. A read gets the header first,
 * has its length checked against the caller's bound, and only then makes room for the body. The
 * functions keep no state between calls, so after any result but a whole frame the position in the
 * stream is lost.
 */
#include <journal_wire/frame_io.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <journal_wire/journal_wire.h>

namespace journal_wire {
namespace {

using Clock = std::chrono::steady_clock;

// Fills `buffer` from the socket until `deadline`; the bytes read, which are
// fewer on timeout, end of stream or error.
std::size_t read_until(int fd, char *buffer, std::size_t size, Clock::time_point deadline,
                       bool &timed_out) {
  std::size_t got = 0;
  timed_out = false;
  while (got < size) {
    // Worked out afresh each round, so a peer that trickles bytes cannot stretch the wait. The
    // cast drops fractions: with less than 1 ms left it gives 0, which counts as timed out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timed_out = true;
      return got;
    }
    if (ready < 0) return got;
    // Readiness from poll is only a hint. Without MSG_DONTWAIT a false one would block here past
    // the deadline; with it the loop just polls again.
    ssize_t n = recv(fd, buffer + got, size - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of stream (0) and errors leave timed_out false, which is how read_frame tells them from
    // a slow peer.
    if (n <= 0) return got;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

FrameRead read_frame(int fd, std::size_t max, std::chrono::milliseconds idle,
                     std::chrono::milliseconds within, std::string &body) {
  char header[kFrameHeader];
  bool timed_out = false;
  // The first byte may be long in coming; the rest of the frame may not.
  if (read_until(fd, header, 1, Clock::now() + idle, timed_out) != 1)
    return timed_out ? FrameRead::timed_out : FrameRead::closed;
  // One deadline for the rest of the header and the body together: with 10 s allowed, a header
  // that takes 4 s leaves the body 6 s.
  const auto deadline = Clock::now() + within;
  if (read_until(fd, header + 1, sizeof header - 1, deadline, timed_out) != sizeof header - 1)
    return timed_out ? FrameRead::timed_out : FrameRead::malformed;
  const std::size_t length = frame_length(header, max);
  if (length == 0) return FrameRead::malformed;
  // The length is at most `max` by now, so a peer cannot make this allocate more than the caller
  // allows.
  body.resize(length);
  if (read_until(fd, body.data(), length, deadline, timed_out) != length)
    return timed_out ? FrameRead::timed_out : FrameRead::malformed;
  return FrameRead::frame;
}

bool write_frame(int fd, std::string_view body, std::chrono::milliseconds within) {
  std::string frame;
  append_frame(frame, body);
  const auto deadline = Clock::now() + within;
  std::size_t sent = 0;
  while (sent < frame.size()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLOUT, 0};
    const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE, which
    // would by default end the process.
    ssize_t n = send(fd, frame.data() + sent, frame.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace journal_wire

// Internal: where kernel event records are read into.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <span>

namespace platform::fsevents {

constexpr std::size_t kReadBufferSize = 256 * 1024;

// The calling thread's buffer of kReadBufferSize bytes, 16-aligned: the
// service thread and run-loop threads may read streams at the same time.
// Made on first use; its pages become resident only as far as reads fill it.
std::span<char> read_buffer();

// Reads a kernel queue's descriptor into the calling thread's buffer up to
// `rounds` times, handing each read to `take(char *data, std::size_t size)`,
// so that a storm is handed on in pieces. True once the queue was found
// empty: a read that left room for another record (`room_for_one` bytes)
// took all that was queued.
template <typename Take>
bool read_in_rounds(int fd, int rounds, std::size_t room_for_one, Take &&take) {
  const std::span<char> buf = read_buffer();
  for (int round = 0; round < rounds; ++round) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    take(buf.data(), static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) + room_for_one <= buf.size()) return true;
  }
  return false;
}

}  // namespace platform::fsevents

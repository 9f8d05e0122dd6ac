// Whole frames over a stream socket, each read or write bounded in time, so
// that a peer that stops half-way holds up no one but itself.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace journal_wire {

enum class FrameRead {
  frame,
  closed,     // the peer ended the connection between frames
  timed_out,  // nothing, or not the whole frame, in time
  malformed,  // a length of 0 or past the bound, or the peer stopped mid-frame
};

// Waits up to `idle` for a frame to begin, then up to `within` for the rest.
FrameRead read_frame(int fd, std::size_t max, std::chrono::milliseconds idle,
                     std::chrono::milliseconds within, std::string &body);

// Sends a frame; false when the peer is gone or takes longer than `within`.
bool write_frame(int fd, std::string_view body, std::chrono::milliseconds within);

}  // namespace journal_wire

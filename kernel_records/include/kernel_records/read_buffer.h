// Internal: where kernel event records are read into.
#pragma once

#include <cstddef>
#include <span>

namespace platform::fsevents {

constexpr std::size_t kReadBufferSize = 256 * 1024;

// The calling thread's buffer of kReadBufferSize bytes, 16-aligned: the
// service thread and run-loop threads may read streams at the same time.
// Made on first use; its pages become resident only as far as reads fill it.
std::span<char> read_buffer();

}  // namespace platform::fsevents

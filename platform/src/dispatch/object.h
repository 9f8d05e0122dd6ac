// Internal: the header every dispatch object starts with, so that retain and
// release can tell queues from semaphores.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform::dispatch {

enum class Kind : uint32_t { queue = 0x44515501, semaphore = 0x44515502 };

struct Object {
  Kind kind;
  std::atomic<long> refs{1};
};

}  // namespace platform::dispatch

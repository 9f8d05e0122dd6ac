#include <kernel_records/read_buffer.h>

#include <memory>

namespace platform::fsevents {

std::span<char> read_buffer() {
  // Left uninitialised, so untouched pages cost nothing.
  thread_local std::unique_ptr<char[]> buffer(new char[kReadBufferSize]);
  return {buffer.get(), kReadBufferSize};
}

}  // namespace platform::fsevents

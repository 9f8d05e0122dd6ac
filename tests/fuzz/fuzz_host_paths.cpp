// The host's path functions on any text: results fit their buffers, are
// terminated, and a failure leaves an empty result; an id that the host
// gives back always converts to a name again.
#include <host/interface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_input.h"

namespace {

// Exactly sized blocks, so that a write past the end shows.
struct Block {
  explicit Block(std::size_t n) : size(n), data(std::make_unique<char[]>(n)) {
    std::memset(data.get(), 'U', n);
  }
  bool terminated() const { return std::memchr(data.get(), '\0', size) != nullptr; }
  std::size_t size;
  std::unique_ptr<char[]> data;
};

void check(bool ok) {
  if (!ok) std::abort();
}

void round_trip(short id) {
  Block out(HOST_PATH_MAX);
  check(path_topathname(id, "", out.data.get()) == 0 && out.terminated());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzInput in(data, size);
  const std::uint8_t op = in.byte();
  const short id = static_cast<short>(in.byte() << 8 | in.byte());
  const short other = static_cast<short>(in.byte() % 64);
  const std::string text = in.rest();  // up to its first NUL, as C sees it
  switch (op % 6) {
    case 0: {
      short out = 0;
      Block name(HOST_FILENAME_MAX);
      if (path_frompathname(text.c_str(), &out, name.data.get()) == 0) {
        check(out > 0 && name.terminated());
        round_trip(out);
      } else {
        check(out == 0);
      }
      break;
    }
    case 1: {
      Block dst(HOST_PATH_MAX);
      const long style = (op >> 3) % 5, type = (op >> 5) % 5;
      if (path_nameconform(text.c_str(), dst.data.get(), style, type) == 0)
        check(dst.terminated() &&
              (dst.data[0] == '/' || std::strncmp(dst.data.get(), "Root:/", 6) == 0));
      else
        check(dst.data[0] == '\0');
      break;
    }
    case 2: {
      Block out(HOST_PATH_MAX);
      if (path_topathname(id, text.c_str(), out.data.get()) != 0) check(out.data[0] == '\0');
      check(out.terminated());
      break;
    }
    case 3: {
      short out = 0;
      if (path_getpath(id, text.c_str(), &out) == 0) round_trip(out);
      break;
    }
    case 4:
      path_inpath(id, other);
      path_inpath(other, id);
      break;
    default: {
      // Appending to a destination of any size and content.
      const std::size_t cap = 1 + (static_cast<std::uint16_t>(id) % 4096);
      Block dst(cap);
      const std::size_t used = std::min(text.size(), cap);
      std::memcpy(dst.data.get(), text.data(), used);
      if (op & 8 && used < cap) dst.data[used] = '\0';
      const std::string src = text.substr(text.size() / 2);
      strncat_zero(dst.data.get(), src.c_str(), static_cast<long>(cap));
      check(dst.terminated());
      break;
    }
  }
  return 0;
}

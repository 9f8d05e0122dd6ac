#include <host/interface.h>

#include <cstring>

#include "export.h"

namespace {

bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

// Reads at most `size` bytes of dst and only as much of src as fits. A
// truncated append stops before a split UTF-8 sequence. A dst with no
// terminator within `size` is terminated at its last byte.
extern "C" HOST_EXPORT host_err strncat_zero(char *dst, const char *src, long size) {
  if (!dst || !src || size <= 0) return HOST_ERR_INVALID;
  const auto capacity = static_cast<std::size_t>(size);
  const void *end = std::memchr(dst, '\0', capacity);
  if (!end) {
    dst[capacity - 1] = '\0';
    return HOST_ERR_TOO_LONG;
  }
  const std::size_t used = static_cast<const char *>(end) - dst;
  const std::size_t room = capacity - 1 - used;
  const std::size_t wanted = strnlen(src, room + 1);
  std::size_t take = wanted;
  if (wanted > room) {
    take = room;
    while (take > 0 && is_utf8_continuation(src[take])) --take;
  }
  std::memcpy(dst + used, src, take);
  dst[used + take] = '\0';
  return take == wanted ? HOST_ERR_NONE : HOST_ERR_TOO_LONG;
}

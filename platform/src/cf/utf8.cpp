#include "cf/utf8.h"

#include <cstdint>
#include <cstring>

namespace platform::cf {
namespace {

constexpr bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the sequence that starts with `lead`, and the allowed range of
// the second byte, which is where overlongs, surrogates and values past
// U+10FFFF are excluded. Zero length marks a byte that cannot lead.
struct Lead {
  int length;
  unsigned char second_min;
  unsigned char second_max;
};

constexpr Lead classify(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead < 0xC2) return {0, 0, 0};  // continuation byte, or overlong 2-byte form
  if (lead < 0xE0) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};  // excludes overlong 3-byte forms
  if (lead == 0xED) return {3, 0x80, 0x9F};  // excludes surrogates
  if (lead < 0xF0) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};  // excludes overlong 4-byte forms
  if (lead < 0xF4) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // excludes values past U+10FFFF
  return {0, 0, 0};
}

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

}  // namespace

Utf8Scan scan_utf8(const char *bytes, size_t size) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes);
  size_t i = 0;
  CFIndex units = 0;
  bool ascii = true;
  while (i < size) {
    // Paths are mostly ASCII: take eight plain bytes at a time.
    if (size - i >= 8) {
      uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += 8;
        units += 8;
        continue;
      }
    }
    const Lead lead = classify(p[i]);
    if (lead.length == 0) return {false, false, 0};
    if (lead.length == 1) {
      ++i;
      ++units;
      continue;
    }
    ascii = false;
    if (size - i < static_cast<size_t>(lead.length)) return {false, false, 0};
    if (p[i + 1] < lead.second_min || p[i + 1] > lead.second_max) return {false, false, 0};
    for (int k = 2; k < lead.length; ++k) {
      if (!is_continuation(p[i + k])) return {false, false, 0};
    }
    units += lead.length == 4 ? 2 : 1;  // a supplementary character takes a surrogate pair
    i += lead.length;
  }
  return {true, ascii, units};
}

}  // namespace platform::cf

// Internal: strict UTF-8 validation, as the Unicode standard defines
// well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
#pragma once

#include <platform/CoreFoundation.h>

#include <cstddef>

namespace platform::cf {

struct Utf8Scan {
  bool valid;
  bool ascii;
  CFIndex utf16_units;  // meaningful only when valid
};

// Reads exactly `size` bytes, never past them.
Utf8Scan scan_utf8(const char *bytes, size_t size);

}  // namespace platform::cf

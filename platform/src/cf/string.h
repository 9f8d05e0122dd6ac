// Internal: the string object. Text is kept as UTF-8, the form paths arrive
// and leave in, so the common create-copy-write round trip converts nothing.
#pragma once

#include <platform/CoreFoundation.h>

#include <cstddef>
#include <string_view>

#include "cf/object.h"

struct cf_string {
  platform::cf::Header header;
  bool is_mutable;
  bool ascii;  // all bytes below 0x80: invariant under every normalization form
  CFIndex utf16_length;
  size_t size;  // bytes, without the terminator
  // Points at the bytes after the object (made with the string), at a
  // replacement buffer that normalization made (`replacement`), or for a
  // constant at its literal. Always NUL-terminated.
  const char *bytes;
  char *replacement;
  size_t inline_capacity;  // bytes after the object, terminator excluded
};

namespace platform::cf {

// A string that is never freed, for constants such as run-loop modes.
// `literal` must be ASCII.
constexpr cf_string constant_string(std::string_view literal) {
  return cf_string{make_immortal_header(Type::string),
                   false,
                   true,
                   static_cast<CFIndex>(literal.size()),
                   literal.size(),
                   literal.data(),
                   nullptr,
                   0};
}

inline std::string_view view(CFStringRef string) { return {string->bytes, string->size}; }

// Replaces a mutable string's text with `size` bytes of valid UTF-8 whose
// scan gave `ascii` and `utf16_length`. False, leaving the string as it was,
// when memory is short.
bool replace_text(cf_string *string, const char *text, size_t size, bool ascii,
                  CFIndex utf16_length);

}  // namespace platform::cf

// Internal: a number, kept as a 64-bit integer or a double.
#pragma once

#include <platform/CoreFoundation.h>

#include <cstdint>

#include "cf/object.h"

struct cf_number {
  platform::cf::Header header;
  CFNumberType type;
  bool is_float;
  int64_t integer;
  double real;
};

namespace platform::cf {

bool numbers_equal(const cf_number *a, const cf_number *b);
void destroy_number(cf_number *number);

}  // namespace platform::cf

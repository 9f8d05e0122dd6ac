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

// Internal: the array object. An immutable array keeps its elements in the
// same block; a mutable one in storage of its own that grows.
#pragma once

#include <platform/CoreFoundation.h>

#include "cf/object.h"

struct cf_array {
  platform::cf::Header header;
  bool is_mutable;
  CFArrayCallBacks callbacks;  // all null: plain references
  CFIndex count;
  CFIndex capacity;  // storage slots
  CFIndex limit;     // mutable arrays: most elements allowed, 0 for no limit
  const void **values;
};

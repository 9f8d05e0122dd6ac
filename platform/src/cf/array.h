// Internal: the immutable array object; its elements follow it in one block.
#pragma once

#include <platform/CoreFoundation.h>

#include "cf/object.h"

struct cf_array {
  platform::cf::Header header;
  bool retains_elements;
  CFIndex count;
};

namespace platform::cf {

void destroy_array(cf_array *array);

}  // namespace platform::cf

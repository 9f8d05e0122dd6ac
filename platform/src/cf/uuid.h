// Internal: a universally unique id, its sixteen bytes.
#pragma once

#include <platform/CoreFoundation.h>

#include "cf/object.h"

struct cf_uuid {
  platform::cf::Header header;
  UInt8 bytes[16];
};

namespace platform::cf {

// Null when memory is short.
cf_uuid *make_uuid(const UInt8 (&bytes)[16]);

}  // namespace platform::cf

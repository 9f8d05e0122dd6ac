// Internal: a universally unique id, its sixteen bytes.
#pragma once

#include <platform/CoreFoundation.h>

#include <string>

#include "cf/object.h"

struct cf_uuid {
  platform::cf::Header header;
  UInt8 bytes[16];
};

namespace platform::cf {

// Null when memory is short.
cf_uuid *make_uuid(const UInt8 (&bytes)[16]);
void destroy_uuid(cf_uuid *uuid);
// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string uuid_text(const cf_uuid *uuid);

}  // namespace platform::cf

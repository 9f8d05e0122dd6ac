// Internal: a file URL, kept as its file-system path.
#pragma once

#include <platform/CoreFoundation.h>

#include <string_view>

#include "cf/object.h"

struct cf_url {
  platform::cf::Header header;
  size_t size;  // path bytes after the object, without the terminator
};

namespace platform::cf {

// Null when memory is short.
cf_url *make_file_url(std::string_view path);

}  // namespace platform::cf

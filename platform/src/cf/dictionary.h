// Internal: an immutable dictionary; its key and value pairs follow it in one
// block, looked up by a linear scan (they hold a handful of entries here).
#pragma once

#include <platform/CoreFoundation.h>

#include "cf/object.h"

struct cf_dictionary {
  platform::cf::Header header;
  CFDictionaryKeyCallBacks keys;
  CFDictionaryValueCallBacks values;
  CFIndex count;
};

namespace platform::cf {

struct DictionaryEntry {
  const void *key;
  const void *value;
};

const DictionaryEntry *entries(const cf_dictionary *dictionary);

}  // namespace platform::cf

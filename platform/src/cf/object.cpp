#include "cf/object.h"

#include <cstdio>

#include "cf/array.h"
#include "cf/string.h"
#include "cf/url.h"
#include "export.h"

namespace platform::cf {
namespace {

// A pointer that is not one of our objects is a caller's bug that would
// corrupt memory if we went on; stop with a clear message instead.
Header *checked_header(CFTypeRef cf, const char *operation) {
  auto *header = const_cast<Header *>(static_cast<const Header *>(cf));
  switch (header->type) {
    case Type::string:
    case Type::array:
    case Type::url:
    case Type::bundle:
    case Type::runloop:
      return header;
  }
  std::fprintf(stderr, "%s: %p is not a platform object (or was already freed)\n", operation, cf);
  std::abort();
}

}  // namespace

void destroy(Header *header) {
  switch (header->type) {
    case Type::string:
      destroy_string(reinterpret_cast<cf_string *>(header));
      return;
    case Type::array:
      destroy_array(reinterpret_cast<cf_array *>(header));
      return;
    case Type::url:
      destroy_url(reinterpret_cast<cf_url *>(header));
      return;
    case Type::bundle:
    case Type::runloop:
      return;  // immortal
  }
}

}  // namespace platform::cf

using platform::cf::checked_header;

// CFRetain(NULL) and CFRelease(NULL) do nothing, so that cleanup paths need
// no test of their own.
extern "C" PLATFORM_EXPORT CFTypeRef CFRetain(CFTypeRef cf) {
  if (!cf) return cf;
  auto *header = checked_header(cf, "CFRetain");
  if (!header->immortal) header->refs.fetch_add(1, std::memory_order_relaxed);
  return cf;
}

extern "C" PLATFORM_EXPORT void CFRelease(CFTypeRef cf) {
  if (!cf) return;
  auto *header = checked_header(cf, "CFRelease");
  if (header->immortal) return;
  if (header->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) platform::cf::destroy(header);
}

extern "C" PLATFORM_EXPORT CFIndex CFGetRetainCount(CFTypeRef cf) {
  if (!cf) return 0;
  auto *header = checked_header(cf, "CFGetRetainCount");
  if (header->immortal) return LONG_MAX;
  return header->refs.load(std::memory_order_relaxed);
}

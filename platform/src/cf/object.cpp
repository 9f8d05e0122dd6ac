#include "cf/object.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "cf/array.h"
#include "cf/dictionary.h"
#include "cf/number.h"
#include "cf/string.h"
#include "cf/url.h"
#include "cf/uuid.h"
#include "export.h"
#include "runloop/objects.h"

namespace platform::cf {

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
    case Type::dictionary:
    case Type::number:
    case Type::runloop_source:
    case Type::runloop_timer:
    case Type::file_descriptor:
    case Type::uuid:
      return header;
  }
  std::fprintf(stderr, "%s: %p is not a platform object (or was already freed)\n", operation, cf);
  std::abort();
}

void destroy(Header *header) {
  switch (header->type) {
    case Type::string:
      return destroy_string(reinterpret_cast<cf_string *>(header));
    case Type::array:
      return destroy_array(reinterpret_cast<cf_array *>(header));
    case Type::url:
      return destroy_url(reinterpret_cast<cf_url *>(header));
    case Type::dictionary:
      return destroy_dictionary(reinterpret_cast<cf_dictionary *>(header));
    case Type::number:
      return destroy_number(reinterpret_cast<cf_number *>(header));
    case Type::runloop_source:
      return destroy_runloop_source(reinterpret_cast<cf_runloop_source *>(header));
    case Type::runloop_timer:
      return destroy_runloop_timer(reinterpret_cast<cf_runloop_timer *>(header));
    case Type::file_descriptor:
      return destroy_file_descriptor(reinterpret_cast<cf_file_descriptor *>(header));
    case Type::uuid:
      return destroy_uuid(reinterpret_cast<cf_uuid *>(header));
    case Type::bundle:
    case Type::runloop:
      return;  // immortal
  }
}

}  // namespace platform::cf

using platform::cf::checked_header;
using platform::cf::Type;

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

extern "C" PLATFORM_EXPORT CFTypeID CFGetTypeID(CFTypeRef cf) {
  return cf ? platform::cf::type_id(checked_header(cf, "CFGetTypeID")->type) : 0;
}

extern "C" PLATFORM_EXPORT Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
  if (!cf1 || !cf2) return cf1 == cf2;
  if (cf1 == cf2) return true;
  const Type type = checked_header(cf1, "CFEqual")->type;
  if (type != checked_header(cf2, "CFEqual")->type) return false;
  switch (type) {
    case Type::string:
      return platform::cf::view(static_cast<CFStringRef>(cf1)) ==
             platform::cf::view(static_cast<CFStringRef>(cf2));
    case Type::number:
      return platform::cf::numbers_equal(static_cast<CFNumberRef>(cf1),
                                         static_cast<CFNumberRef>(cf2));
    case Type::uuid:
      return std::memcmp(static_cast<CFUUIDRef>(cf1)->bytes, static_cast<CFUUIDRef>(cf2)->bytes,
                         sizeof static_cast<CFUUIDRef>(cf1)->bytes) == 0;
    case Type::url: {
      const auto *a = static_cast<CFURLRef>(cf1);
      const auto *b = static_cast<CFURLRef>(cf2);
      return a->size == b->size && std::memcmp(platform::cf::trailing<const char>(a),
                                               platform::cf::trailing<const char>(b), a->size) == 0;
    }
    default:
      return false;
  }
}

// Equal objects hash alike: strings by their text, numbers by value.
extern "C" PLATFORM_EXPORT CFHashCode CFHash(CFTypeRef cf) {
  if (!cf) return 0;
  switch (checked_header(cf, "CFHash")->type) {
    case Type::string:
      return std::hash<std::string_view>{}(platform::cf::view(static_cast<CFStringRef>(cf)));
    case Type::number: {
      const auto *n = static_cast<CFNumberRef>(cf);
      const double value = n->is_float ? n->real : static_cast<double>(n->integer);
      return std::hash<double>{}(value);
    }
    case Type::uuid: {
      const auto *u = static_cast<CFUUIDRef>(cf);
      return std::hash<std::string_view>{}(
          std::string_view(reinterpret_cast<const char *>(u->bytes), sizeof u->bytes));
    }
    default:
      return reinterpret_cast<CFHashCode>(cf);
  }
}

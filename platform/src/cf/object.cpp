#include "cf/object.h"

#include <cstdio>
#include <iterator>

#include "export.h"

namespace platform::cf {
namespace {

// Indexed by type id, in the order of `Type`; each type's record lives with
// its code, so this layer's base knows no type's insides.
constexpr const TypeOperations *kOperations[] = {
    nullptr,
    &string_operations,
    &array_operations,
    &url_operations,
    &bundle_operations,
    &runloop_operations,
    &dictionary_operations,
    &number_operations,
    &runloop_source_operations,
    &runloop_timer_operations,
    &file_descriptor_operations,
    &uuid_operations,
};
static_assert(std::size(kOperations) == type_id(Type::uuid) + 1);

const TypeOperations *find_operations(Type type) {
  const CFTypeID id = type_id(type);
  return id < std::size(kOperations) ? kOperations[id] : nullptr;
}

}  // namespace

// A pointer that is not one of our objects is a caller's bug that would
// corrupt memory if we went on; stop with a clear message instead.
Header *checked_header(CFTypeRef cf, const char *operation) {
  auto *header = const_cast<Header *>(static_cast<const Header *>(cf));
  if (find_operations(header->type)) return header;
  std::fprintf(stderr, "%s: %p is not a platform object (or was already freed)\n", operation, cf);
  std::abort();
}

const TypeOperations &operations(const Header *header) { return *find_operations(header->type); }

void destroy(Header *header) {
  const TypeOperations &type = operations(header);
  if (type.destroy) type.destroy(header);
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

extern "C" PLATFORM_EXPORT CFTypeID CFGetTypeID(CFTypeRef cf) {
  return cf ? platform::cf::type_id(checked_header(cf, "CFGetTypeID")->type) : 0;
}

extern "C" PLATFORM_EXPORT Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
  if (!cf1 || !cf2) return cf1 == cf2;
  if (cf1 == cf2) return true;
  const auto *header = checked_header(cf1, "CFEqual");
  if (header->type != checked_header(cf2, "CFEqual")->type) return false;
  const auto equal = platform::cf::operations(header).equal;
  return equal && equal(cf1, cf2);
}

// Equal objects hash alike: types equal by value hash by value.
extern "C" PLATFORM_EXPORT CFHashCode CFHash(CFTypeRef cf) {
  if (!cf) return 0;
  const auto hash = platform::cf::operations(checked_header(cf, "CFHash")).hash;
  return hash ? hash(cf) : reinterpret_cast<CFHashCode>(cf);
}

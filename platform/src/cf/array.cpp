#include "cf/array.h"

#include <cstdint>
#include <cstring>

#include "export.h"

namespace platform::cf {
namespace {

const void **elements(cf_array *array) { return trailing<const void *>(array); }
const void *const *elements(const cf_array *array) { return trailing<const void *const>(array); }

}  // namespace

void destroy_array(cf_array *array) {
  if (array->retains_elements) {
    for (CFIndex i = 0; i < array->count; ++i) CFRelease(elements(array)[i]);
  }
  free_object(array);
}

}  // namespace platform::cf

using namespace platform::cf;

// This layer has no callback tables of its own: any non-null callbacks are
// taken to mean "the elements are platform objects; retain them while the
// array holds them". Null callbacks keep plain references.
extern "C" PLATFORM_EXPORT CFArrayRef CFArrayCreate(CFAllocatorRef, const void **values,
                                                    CFIndex count,
                                                    const CFArrayCallBacks *callBacks) {
  if (count < 0 || (count > 0 && !values)) return nullptr;
  if (static_cast<size_t>(count) > SIZE_MAX / sizeof(const void *)) return nullptr;
  const size_t bytes = static_cast<size_t>(count) * sizeof(const void *);
  auto *array = allocate_with_trailing<cf_array>(bytes);
  if (!array) return nullptr;
  new (array) cf_array{make_header(Type::array), callBacks != nullptr, count};
  if (bytes) std::memcpy(elements(array), values, bytes);
  if (array->retains_elements) {
    for (CFIndex i = 0; i < count; ++i) CFRetain(values[i]);
  }
  return array;
}

extern "C" PLATFORM_EXPORT CFIndex CFArrayGetCount(CFArrayRef array) {
  return array ? array->count : 0;
}

extern "C" PLATFORM_EXPORT const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  if (!array || index < 0 || index >= array->count) return nullptr;
  return elements(array)[index];
}

/*
 * Stores ordered lists of pointers, either fixed at creation or growable, and runs the callbacks
 * copied into the list as elements enter and leave it. Changes first pass through mutable_array,
 * which turns a null or immutable array into a silent no-op. Additions end in
 * CFArrayInsertValueAtIndex, which asks reserve_one for a slot before it moves anything. No lock
 * is taken here, so threads that share a mutable array must do their own locking.
 */
#include "cf/array.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "export.h"

namespace platform::cf {
namespace {

const void *retain_object(CFAllocatorRef, const void *value) { return CFRetain(value); }
void release_object(CFAllocatorRef, const void *value) { CFRelease(value); }

const void *retained(const cf_array *array, const void *value) {
  return array->callbacks.retain ? array->callbacks.retain(kCFAllocatorDefault, value) : value;
}

void release(const cf_array *array, const void *value) {
  if (array->callbacks.release) array->callbacks.release(kCFAllocatorDefault, value);
}

// Null callbacks become an all-null set, so elements are then held as bare pointers that the
// caller must keep alive.
CFArrayCallBacks callbacks_of(const CFArrayCallBacks *given) {
  return given ? *given : CFArrayCallBacks{};
}

// Room for one more element; false when the limit or memory says no.
bool reserve_one(cf_array *array) {
  if (array->limit > 0 && array->count >= array->limit) return false;
  if (array->count < array->capacity) return true;
  // Capacity goes 0, 4, 8, 16, so repeated appends rarely reallocate. A limit of 5 still gets 8
  // slots, since the limit is checked against the count and not the capacity.
  const size_t grown = array->capacity < 4 ? 4 : static_cast<size_t>(array->capacity) * 2;
  if (grown > SIZE_MAX / sizeof(const void *) || grown > static_cast<size_t>(LONG_MAX))
    return false;
  void *storage = std::realloc(array->values, grown * sizeof(const void *));
  // A failed realloc leaves the old block in place, so the array is still intact.
  if (!storage) return false;
  array->values = static_cast<const void **>(storage);
  array->capacity = static_cast<CFIndex>(grown);
  return true;
}

cf_array *mutable_array(CFMutableArrayRef array) {
  return array && array->header.type == Type::array && array->is_mutable ? array : nullptr;
}

void destroy_array(Header *header) {
  auto *array = reinterpret_cast<cf_array *>(header);
  // Elements go first, because release reads the callbacks out of the block that free_object gives
  // back.
  for (CFIndex i = 0; i < array->count; ++i) release(array, array->values[i]);
  // An immutable array's values point into its own block and must not be freed separately.
  if (array->is_mutable) std::free(array->values);
  free_object(array);
}

std::string describe_array(CFTypeRef cf) {
  const auto *array = static_cast<CFArrayRef>(cf);
  std::string out =
      address_text("CFArray", cf) + "{count = " + std::to_string(array->count) + ", values = (\n";
  for (CFIndex i = 0; i < array->count; ++i) {
    out += "\t" + std::to_string(i) + " : ";
    // With CFCopyDescription as the callback, a nested array comes back through this function;
    // without a callback the element prints as its address.
    append_description(out, array->values[i], array->callbacks.copyDescription);
    out += "\n";
  }
  return out + ")}";
}

}  // namespace

const TypeOperations array_operations = {"CFArray", destroy_array, nullptr, nullptr,
                                         describe_array};

}  // namespace platform::cf

using namespace platform::cf;

extern "C" PLATFORM_EXPORT const CFArrayCallBacks kCFTypeArrayCallBacks = {
    0, retain_object, release_object, CFCopyDescription, CFEqual};

extern "C" PLATFORM_EXPORT CFTypeID CFArrayGetTypeID(void) { return type_id(Type::array); }

extern "C" PLATFORM_EXPORT CFArrayRef CFArrayCreate(CFAllocatorRef, const void **values,
                                                    CFIndex count,
                                                    const CFArrayCallBacks *callBacks) {
  // Null values are accepted only together with a count of 0, which makes an empty array.
  if (count < 0 || (count > 0 && !values)) return nullptr;
  if (static_cast<size_t>(count) > SIZE_MAX / sizeof(const void *)) return nullptr;
  const size_t bytes = static_cast<size_t>(count) * sizeof(const void *);
  auto *array = allocate_with_trailing<cf_array>(bytes);
  if (!array) return nullptr;
  new (array)
      cf_array{make_header(Type::array),     false, callbacks_of(callBacks), count, count, 0,
               trailing<const void *>(array)};
  // The pointers are copied, so the caller's values buffer can go once this returns.
  for (CFIndex i = 0; i < count; ++i) array->values[i] = retained(array, values[i]);
  return array;
}

extern "C" PLATFORM_EXPORT CFMutableArrayRef
CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity, const CFArrayCallBacks *callBacks) {
  // The capacity is a hard limit and not a hint: with 3, a fourth insert is dropped, while 0 means
  // no limit. Storage is first allocated by the first insert.
  if (capacity < 0) return nullptr;
  auto *array = allocate_with_trailing<cf_array>(0);
  if (!array) return nullptr;
  new (array)
      cf_array{make_header(Type::array), true, callbacks_of(callBacks), 0, 0, capacity, nullptr};
  return array;
}

extern "C" PLATFORM_EXPORT CFIndex CFArrayGetCount(CFArrayRef array) {
  return array ? array->count : 0;
}

// The element is returned without a retain, so it is only borrowed from the array.
extern "C" PLATFORM_EXPORT const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  if (!array || index < 0 || index >= array->count) return nullptr;
  return array->values[index];
}

extern "C" PLATFORM_EXPORT void CFArrayInsertValueAtIndex(CFMutableArrayRef theArray, CFIndex index,
                                                          const void *value) {
  cf_array *array = mutable_array(theArray);
  // An index equal to the count is allowed and appends. The caller gets no sign of a refused
  // insert and has to compare counts to notice one.
  if (!array || index < 0 || index > array->count || !reserve_one(array)) return;
  // With 3 elements and index 1, the 2 pointers in slots 1 and 2 move to slots 2 and 3. The ranges
  // overlap, hence memmove.
  std::memmove(array->values + index + 1, array->values + index,
               static_cast<size_t>(array->count - index) * sizeof(const void *));
  array->values[index] = retained(array, value);
  ++array->count;
}

extern "C" PLATFORM_EXPORT void CFArrayAppendValue(CFMutableArrayRef theArray, const void *value) {
  CFArrayInsertValueAtIndex(theArray, theArray ? theArray->count : 0, value);
}

extern "C" PLATFORM_EXPORT void CFArraySetValueAtIndex(CFMutableArrayRef theArray, CFIndex index,
                                                       const void *value) {
  cf_array *array = mutable_array(theArray);
  if (!array || index < 0 || index > array->count) return;
  // One past the end appends, so this path is subject to the limit too.
  if (index == array->count) return CFArrayAppendValue(array, value);
  // Retained before the old one goes: the same object may be set again.
  const void *kept = retained(array, value);
  release(array, array->values[index]);
  array->values[index] = kept;
}

extern "C" PLATFORM_EXPORT void CFArrayRemoveValueAtIndex(CFMutableArrayRef theArray,
                                                          CFIndex index) {
  cf_array *array = mutable_array(theArray);
  if (!array || index < 0 || index >= array->count) return;
  const void *gone = array->values[index];
  std::memmove(array->values + index, array->values + index + 1,
               static_cast<size_t>(array->count - index - 1) * sizeof(const void *));
  // The element is out of the list and the count lowered before its release callback runs, so a
  // callback that reads the array no longer finds it.
  --array->count;
  release(array, gone);
}

extern "C" PLATFORM_EXPORT void CFArrayRemoveAllValues(CFMutableArrayRef theArray) {
  cf_array *array = mutable_array(theArray);
  if (!array) return;
  const CFIndex count = array->count;
  // Zeroed before the releases for the same reason. The storage and capacity stay for later
  // inserts.
  array->count = 0;
  for (CFIndex i = 0; i < count; ++i) release(array, array->values[i]);
}

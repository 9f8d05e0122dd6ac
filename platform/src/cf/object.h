// Internal: the header every reference-counted object of this layer starts
// with, and how objects are made and freed.
#pragma once

#include <platform/CoreFoundation.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

namespace platform::cf {

// Distinct, unlikely values, so that a pointer to something else is caught
// rather than freed.
enum class Type : uint32_t {
  string = 0x43465301,
  array = 0x43465302,
  url = 0x43465303,
  bundle = 0x43465304,
  runloop = 0x43465305,
  dictionary = 0x43465306,
  number = 0x43465307,
  runloop_source = 0x43465308,
  runloop_timer = 0x43465309,
  file_descriptor = 0x4346530a,
  uuid = 0x4346530b,
};

// Type ids count from 1 in the order above; 0 names no type.
constexpr CFTypeID type_id(Type type) { return static_cast<CFTypeID>(type) - 0x43465300; }

struct Header {
  Type type;
  // Immortal objects (constants, run loops, bundles) ignore retain and
  // release; their lifetime is not the caller's business.
  bool immortal;
  std::atomic<CFIndex> refs;
};

// What the generic calls (CFRelease, CFEqual, CFHash, CFCopyDescription) do
// for one type. Each type defines its record beside its own code; what it
// leaves null means identity: equal only to itself, hashed by address and
// described as its name and address.
struct TypeOperations {
  const char *name;                 // as descriptions show it: "CFArray"
  void (*destroy)(Header *header);  // null for immortal types
  // Called only with two distinct objects of this type.
  bool (*equal)(CFTypeRef a, CFTypeRef b);
  CFHashCode (*hash)(CFTypeRef cf);
  std::string (*describe)(CFTypeRef cf);
};

extern const TypeOperations string_operations;
extern const TypeOperations array_operations;
extern const TypeOperations url_operations;
extern const TypeOperations bundle_operations;
extern const TypeOperations runloop_operations;
extern const TypeOperations dictionary_operations;
extern const TypeOperations number_operations;
extern const TypeOperations runloop_source_operations;
extern const TypeOperations runloop_timer_operations;
extern const TypeOperations file_descriptor_operations;
extern const TypeOperations uuid_operations;

constexpr Header make_header(Type type) { return Header{type, false, 1}; }
constexpr Header make_immortal_header(Type type) { return Header{type, true, 1}; }

// Objects with trailing storage are made in one malloc'd block; the bytes
// after the object start here.
template <typename Element, typename Object>
Element *trailing(Object *object) {
  static_assert(alignof(Object) >= alignof(Element));
  return reinterpret_cast<Element *>(object + 1);
}

// Null when memory is short; the caller reports that as a null result.
template <typename Object>
Object *allocate_with_trailing(size_t trailing_bytes) {
  if (trailing_bytes > SIZE_MAX - sizeof(Object)) return nullptr;
  void *block = std::malloc(sizeof(Object) + trailing_bytes);
  return block ? static_cast<Object *>(block) : nullptr;
}

// Poisons the type first, so that a later use of the pointer fails the type
// check instead of reading freed memory as an object (where it is still mapped).
// The store is volatile: to the optimizer a store just before free is dead.
template <typename Object>
void free_object(Object *object) {
  *static_cast<volatile Type *>(&object->header.type) = Type{};
  object->~Object();
  std::free(object);
}

// Stops the program, with a message naming `operation`, for a pointer that is
// not one of our objects.
Header *checked_header(CFTypeRef cf, const char *operation);

// The operations of a checked object's type.
const TypeOperations &operations(const Header *header);

// Runs the destructor of the object's own type and frees its block.
void destroy(Header *header);

// "<CFArray 0x...>": how objects without contents worth showing describe
// themselves, and how containers begin.
std::string address_text(const char *name, CFTypeRef cf);

// Appends a container element's description, or its address when it has no
// description callback.
void append_description(std::string &out, const void *value, CFStringRef (*describe)(const void *));

}  // namespace platform::cf

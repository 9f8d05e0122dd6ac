/*
 * Keeps each number as a 64-bit integer or a double, with is_float telling which of the two fields
 * counts. CFNumberCreate widens the caller's C value into that field, and CFNumberGetValue
 * converts it to whatever type is asked for, reporting whether the value survived. Both reduce the
 * many CFNumberType names to a few storage kinds first, so a new type name needs a place in that
 * mapping. The generic calls such as CFEqual and CFHash reach the code here through
 * number_operations.
 */
#include "cf/number.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "export.h"

namespace platform::cf {
namespace {

enum class Kind { none, s8, s16, s32, s64, f32, f64 };

// The C types by their width on this system (LP64).
Kind kind_of(CFNumberType type) {
  switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
      return Kind::s8;
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
      return Kind::s16;
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return Kind::s32;
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType:
      return Kind::s64;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
      return Kind::f32;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType:
      return Kind::f64;
  }
  // A value outside the list ends here; creating and reading both refuse it before they touch
  // valuePtr.
  return Kind::none;
}

// Copies bytes instead of dereferencing a cast pointer, so the caller's address need not be
// aligned for T.
template <typename T>
T read(const void *at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Writes the low bits even when the value does not fit, and tells by widening them back: 300 as
// int8_t stores 44, and 44 is not 300, so the result is false.
template <typename T>
bool write_integer(int64_t value, void *to) {
  const T narrowed = static_cast<T>(value);
  std::memcpy(to, &narrowed, sizeof narrowed);
  return static_cast<int64_t>(narrowed) == value;
}

// Drops the fraction toward zero and returns true only when nothing was lost: 2.5 gives 2 and
// false. Out-of-range values are clamped and NaN gives 0, since casting them directly would be
// undefined behaviour.
bool integer_of(double real, int64_t &out) {
  // 2^63 as a double is the first value out of range.
  if (!std::isfinite(real) || real < -9.2233720368547758e18 || real >= 9.2233720368547758e18) {
    out = std::isnan(real) ? 0 : (real < 0 ? INT64_MIN : INT64_MAX);
    return false;
  }
  out = static_cast<int64_t>(real);
  return static_cast<double>(out) == real;
}

void destroy_number(Header *header) { free_object(reinterpret_cast<cf_number *>(header)); }

bool numbers_equal(CFTypeRef x, CFTypeRef y) {
  const auto *a = static_cast<CFNumberRef>(x);
  const auto *b = static_cast<CFNumberRef>(y);
  // Two integers skip the conversion to double: 2^53 and 2^53 + 1 become the same double, yet must
  // stay different numbers.
  if (a->is_float || b->is_float) {
    const double first = a->is_float ? a->real : static_cast<double>(a->integer);
    const double second = b->is_float ? b->real : static_cast<double>(b->integer);
    return first == second;
  }
  return a->integer == b->integer;
}

// By value, so that an integer and the equal double hash alike.
CFHashCode hash_number(CFTypeRef cf) {
  const auto *n = static_cast<CFNumberRef>(cf);
  const double value = n->is_float ? n->real : static_cast<double>(n->integer);
  return std::hash<double>{}(value);
}

std::string describe_number(CFTypeRef cf) {
  const auto *n = static_cast<CFNumberRef>(cf);
  char text[64];
  // Seventeen significant digits are enough to read the same double back; 0.1 shows as
  // 0.10000000000000001.
  if (n->is_float)
    std::snprintf(text, sizeof text, "%.17g", n->real);
  else
    std::snprintf(text, sizeof text, "%" PRId64, n->integer);
  return text;
}

}  // namespace

const TypeOperations number_operations = {"CFNumber", destroy_number, numbers_equal, hash_number,
                                          describe_number};

}  // namespace platform::cf

using namespace platform::cf;

extern "C" PLATFORM_EXPORT CFTypeID CFNumberGetTypeID(void) { return type_id(Type::number); }

extern "C" PLATFORM_EXPORT CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType,
                                                      const void *valuePtr) {
  const Kind kind = kind_of(theType);
  if (kind == Kind::none || !valuePtr) return nullptr;
  auto *number = allocate_with_trailing<cf_number>(0);
  if (!number) return nullptr;
  // The block is raw malloc memory, so the header with its first reference must be constructed
  // before any field is set. The type is stored as the caller named it; CFNumberGetType reduces it
  // later.
  new (number) cf_number{make_header(Type::number), theType, false, 0, 0.0};
  switch (kind) {
    case Kind::s8:
      number->integer = read<int8_t>(valuePtr);
      break;
    case Kind::s16:
      number->integer = read<int16_t>(valuePtr);
      break;
    case Kind::s32:
      number->integer = read<int32_t>(valuePtr);
      break;
    case Kind::s64:
      number->integer = read<int64_t>(valuePtr);
      break;
    case Kind::f32:
      number->is_float = true, number->real = read<float>(valuePtr);
      break;
    case Kind::f64:
      number->is_float = true, number->real = read<double>(valuePtr);
      break;
    case Kind::none:
      break;
  }
  return number;
}

// The type of its storage: the fixed-width type of the C type it was made with.
extern "C" PLATFORM_EXPORT CFNumberType CFNumberGetType(CFNumberRef number) {
  // A number made as kCFNumberIntType therefore answers kCFNumberSInt32Type, and null answers as a
  // 64-bit integer.
  switch (number ? kind_of(number->type) : Kind::s64) {
    case Kind::s8:
      return kCFNumberSInt8Type;
    case Kind::s16:
      return kCFNumberSInt16Type;
    case Kind::s32:
      return kCFNumberSInt32Type;
    case Kind::f32:
      return kCFNumberFloat32Type;
    case Kind::f64:
      return kCFNumberFloat64Type;
    default:
      return kCFNumberSInt64Type;
  }
}

extern "C" PLATFORM_EXPORT Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType,
                                                    void *valuePtr) {
  const Kind kind = kind_of(theType);
  if (!number || !valuePtr || kind == Kind::none) return false;
  if (kind == Kind::f32 || kind == Kind::f64) {
    const double real = number->is_float ? number->real : static_cast<double>(number->integer);
    if (kind == Kind::f64) {
      std::memcpy(valuePtr, &real, sizeof real);
      int64_t back;
      // Both tests are needed. INT64_MAX rounds up to 2^63 as a double; integer_of refuses that
      // but clamps back to INT64_MAX, so the comparison alone would call it exact.
      return number->is_float || (integer_of(real, back) && back == number->integer);
    }
    const float narrowed = static_cast<float>(real);
    std::memcpy(valuePtr, &narrowed, sizeof narrowed);
    // The float is written either way. NaN never compares equal to itself, so it needs its own
    // test to count as preserved.
    return static_cast<double>(narrowed) == real || std::isnan(real);
  }
  int64_t integer = number->integer;
  bool exact = true;
  if (number->is_float) exact = integer_of(number->real, integer);
  switch (kind) {
    case Kind::s8:
      // The write stands first because && would skip it after an inexact conversion: 300.5 still
      // stores 44 here, and the result is false.
      return write_integer<int8_t>(integer, valuePtr) && exact;
    case Kind::s16:
      return write_integer<int16_t>(integer, valuePtr) && exact;
    case Kind::s32:
      return write_integer<int32_t>(integer, valuePtr) && exact;
    default:
      return write_integer<int64_t>(integer, valuePtr) && exact;
  }
}

/*
 * Holds text as UTF-8 bytes together with its length in UTF-16 units, so neither has to be
 * recomputed when read. New text passes scan_utf8 once; copies reuse the results of that scan. The
 * bytes start out in the object's own block, and replace_text may later move them to a separate
 * buffer, so readers go through the bytes field and never assume where it points. The fields
 * bytes, size, ascii and utf16_length describe one text and must change together.
 */
#include "cf/string.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "cf/utf8.h"
#include "export.h"

namespace platform::cf {
namespace {

// Lengths travel through ICU as int32_t; longer text is refused up front.
constexpr size_t kMaxBytes = 0x7FFFFFFF;

// One block holds the object and its terminated text.
cf_string *make_string(const char *text, size_t size, bool ascii, CFIndex utf16_length,
                       bool is_mutable) {
  auto *string = allocate_with_trailing<cf_string>(size + 1);
  if (!string) return nullptr;
  char *storage = trailing<char>(string);
  std::memcpy(storage, text, size);
  storage[size] = '\0';
  // The last field, inline_capacity, stays at this first size for good; replace_text uses it to
  // decide whether new text fits in the block.
  new (string) cf_string{
      make_header(Type::string), is_mutable, ascii, utf16_length, size, storage, nullptr, size};
  return string;
}

}  // namespace

// A string made from "abc" has room for three bytes in its block: five bytes go to a new buffer,
// and two bytes after that return to the block and free the buffer.
bool replace_text(cf_string *string, const char *text, size_t size, bool ascii,
                  CFIndex utf16_length) {
  char *target;
  if (size <= string->inline_capacity) {
    target = trailing<char>(string);
  } else {
    target = static_cast<char *>(std::malloc(size + 1));
    // No field has changed yet, which is what leaves the string intact on failure.
    if (!target) return false;
  }
  // The new text may lie within the string's current text, so the copy must allow overlap and must
  // come before the old buffer is freed.
  std::memmove(target, text, size);
  target[size] = '\0';
  if (string->replacement && string->replacement != target) std::free(string->replacement);
  // Null while the text is in the block, so that destroy_string never frees a pointer into the
  // middle of it.
  string->replacement = target == trailing<char>(string) ? nullptr : target;
  string->bytes = target;
  string->size = size;
  string->ascii = ascii;
  string->utf16_length = utf16_length;
  return true;
}

namespace {

void destroy_string(Header *header) {
  auto *string = reinterpret_cast<cf_string *>(header);
  std::free(string->replacement);
  free_object(string);
}

// Compares bytes without normalizing: a precomposed "é" (C3 A9) differs from "e" with a combining
// accent (65 CC 81). Mutability plays no part.
bool strings_equal(CFTypeRef a, CFTypeRef b) {
  return view(static_cast<CFStringRef>(a)) == view(static_cast<CFStringRef>(b));
}

CFHashCode hash_string(CFTypeRef cf) {
  return std::hash<std::string_view>{}(view(static_cast<CFStringRef>(cf)));
}

}  // namespace

// A string's description is the string itself (CFCopyDescription retains it).
const TypeOperations string_operations = {"CFString", destroy_string, strings_equal, hash_string,
                                          nullptr};

}  // namespace platform::cf

using namespace platform::cf;

extern "C" PLATFORM_EXPORT CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char *cstr,
                                                                 CFStringEncoding encoding) {
  // UTF-8 is the one encoding accepted; anything else is refused, not converted.
  if (!cstr || encoding != kCFStringEncodingUTF8) return nullptr;
  const size_t size = std::strlen(cstr);
  if (size > kMaxBytes) return nullptr;
  const Utf8Scan scan = scan_utf8(cstr, size);
  if (!scan.valid) return nullptr;
  return make_string(cstr, size, scan.ascii, scan.utf16_units, false);
}

// A positive maxLength is a limit in UTF-16 units, as the length is counted;
// a string already longer than the limit cannot be copied under it.
extern "C" PLATFORM_EXPORT CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef,
                                                                        CFIndex maxLength,
                                                                        CFStringRef str) {
  if (!str || maxLength < 0) return nullptr;
  if (maxLength > 0 && str->utf16_length > maxLength) return nullptr;
  // The source was validated when it was made, so its scan results are carried over. The copy has
  // its own block, sized to the current text.
  return make_string(str->bytes, str->size, str->ascii, str->utf16_length, true);
}

extern "C" PLATFORM_EXPORT Boolean CFStringGetCString(CFStringRef str, char *buffer,
                                                      CFIndex bufferSize,
                                                      CFStringEncoding encoding) {
  if (!buffer || bufferSize <= 0) return false;
  // Done before the remaining checks, so a failed call still leaves a terminated, empty string.
  buffer[0] = '\0';
  if (!str || encoding != kCFStringEncodingUTF8) return false;
  // Equal is too small as well, because of the terminator: "abc" needs a buffer of 4.
  if (str->size >= static_cast<size_t>(bufferSize)) return false;
  std::memcpy(buffer, str->bytes, str->size + 1);
  return true;
}

extern "C" PLATFORM_EXPORT CFIndex CFStringGetLength(CFStringRef str) {
  // Not the byte count: one character beyond U+FFFF takes four bytes but counts as 2.
  return str ? str->utf16_length : 0;
}

extern "C" PLATFORM_EXPORT CFTypeID CFStringGetTypeID(void) { return type_id(Type::string); }

// The text is kept as UTF-8 already.
extern "C" PLATFORM_EXPORT const char *CFStringGetCStringPtr(CFStringRef str,
                                                             CFStringEncoding encoding) {
  // The pointer is borrowed from the string: it must not be freed, and it is good only until the
  // string is freed or its text replaced.
  return str && encoding == kCFStringEncodingUTF8 ? str->bytes : nullptr;
}

// A UTF-16 unit takes at most three bytes of UTF-8 (a surrogate pair, two
// units, takes four).
extern "C" PLATFORM_EXPORT CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length,
                                                                     CFStringEncoding encoding) {
  // The division keeps length * 3 from overflowing. The result leaves out the terminator.
  if (encoding != kCFStringEncodingUTF8 || length < 0 || length > LONG_MAX / 3) return kCFNotFound;
  return length * 3;
}

extern "C" PLATFORM_EXPORT Boolean CFStringGetFileSystemRepresentation(CFStringRef string,
                                                                       char *buffer,
                                                                       CFIndex maxBufLen) {
  return CFStringGetCString(string, buffer, maxBufLen, kCFStringEncodingUTF8);
}

extern "C" PLATFORM_EXPORT CFIndex
CFStringGetMaximumSizeOfFileSystemRepresentation(CFStringRef string) {
  if (!string) return kCFNotFound;
  const CFIndex most =
      CFStringGetMaximumSizeForEncoding(string->utf16_length, kCFStringEncodingUTF8);
  // Unlike the general call, this one counts the terminator: a length of 3 gives 10.
  return most == kCFNotFound ? kCFNotFound : most + 1;
}

extern "C" PLATFORM_EXPORT CFStringRef
CFStringCreateWithFileSystemRepresentation(CFAllocatorRef alloc, const char *buffer) {
  // A path that is not valid UTF-8 gives null, though file names on this system may hold such
  // bytes.
  return CFStringCreateWithCString(alloc, buffer, kCFStringEncodingUTF8);
}

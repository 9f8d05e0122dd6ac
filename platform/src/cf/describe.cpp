// CFCopyDescription and CFShow: what an object is and what it holds, for
// people reading a log.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "cf/array.h"
#include "cf/dictionary.h"
#include "cf/number.h"
#include "cf/string.h"
#include "cf/url.h"
#include "cf/uuid.h"
#include "export.h"

namespace platform::cf {
namespace {

std::string address(const char *kind, CFTypeRef cf) {
  char text[64];
  std::snprintf(text, sizeof text, "<%s %p>", kind, cf);
  return text;
}

// Elements without description callbacks are shown by address.
void append_element(std::string &out, const void *value, CFStringRef (*describe)(const void *)) {
  CFStringRef text = describe && value ? describe(value) : nullptr;
  if (text) {
    out.append(view(text));
    CFRelease(text);
  } else {
    char pointer[32];
    std::snprintf(pointer, sizeof pointer, "<%p>", value);
    out += pointer;
  }
}

// A URL's path may hold any bytes; the description stays valid UTF-8.
std::string url_text(CFURLRef url) {
  std::string out = "file://";
  const char *path = trailing<const char>(url);
  for (size_t i = 0; i < url->size; ++i) {
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte <= 0x20 || byte >= 0x7f || byte == '%') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      out += escaped;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

std::string describe(CFTypeRef cf) {
  switch (checked_header(cf, "CFCopyDescription")->type) {
    case Type::string:
      return std::string(view(static_cast<CFStringRef>(cf)));
    case Type::number: {
      const auto *n = static_cast<CFNumberRef>(cf);
      char text[64];
      if (n->is_float)
        std::snprintf(text, sizeof text, "%.17g", n->real);
      else
        std::snprintf(text, sizeof text, "%" PRId64, n->integer);
      return text;
    }
    case Type::url:
      return url_text(static_cast<CFURLRef>(cf));
    case Type::array: {
      const auto *array = static_cast<CFArrayRef>(cf);
      std::string out =
          address("CFArray", cf) + "{count = " + std::to_string(array->count) + ", values = (\n";
      for (CFIndex i = 0; i < array->count; ++i) {
        out += "\t" + std::to_string(i) + " : ";
        append_element(out, array->values[i], array->callbacks.copyDescription);
        out += "\n";
      }
      return out + ")}";
    }
    case Type::dictionary: {
      const auto *dictionary = static_cast<CFDictionaryRef>(cf);
      std::string out = address("CFDictionary", cf) +
                        "{count = " + std::to_string(dictionary->count) + ", entries =>\n";
      for (CFIndex i = 0; i < dictionary->count; ++i) {
        out += "\t";
        append_element(out, entries(dictionary)[i].key, dictionary->keys.copyDescription);
        out += " : ";
        append_element(out, entries(dictionary)[i].value, dictionary->values.copyDescription);
        out += "\n";
      }
      return out + "}";
    }
    case Type::bundle:
      return address("CFBundle", cf);
    case Type::runloop:
      return address("CFRunLoop", cf);
    case Type::runloop_source:
      return address("CFRunLoopSource", cf);
    case Type::runloop_timer:
      return address("CFRunLoopTimer", cf);
    case Type::file_descriptor:
      return address("CFFileDescriptor", cf);
    case Type::uuid:
      return uuid_text(static_cast<CFUUIDRef>(cf));
  }
  return address("CFType", cf);
}

}  // namespace
}  // namespace platform::cf

// A string describes itself; null describes nothing.
extern "C" PLATFORM_EXPORT CFStringRef CFCopyDescription(CFTypeRef cf) {
  if (!cf) return nullptr;
  if (platform::cf::checked_header(cf, "CFCopyDescription")->type == platform::cf::Type::string)
    return static_cast<CFStringRef>(CFRetain(cf));
  const std::string text = platform::cf::describe(cf);
  return CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
}

extern "C" PLATFORM_EXPORT void CFShow(CFTypeRef obj) {
  if (!obj) {
    std::fputs("(null)\n", stderr);
    return;
  }
  CFStringRef text = CFCopyDescription(obj);
  std::fprintf(stderr, "%s\n", text ? platform::cf::view(text).data() : "(no description)");
  CFRelease(text);
}

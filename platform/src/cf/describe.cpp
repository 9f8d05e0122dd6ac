// CFCopyDescription and CFShow: what an object is and what it holds, for
// people reading a log. Each type describes itself (its `describe`
// operation); these are the parts they share.
#include <cstdio>
#include <string>

#include "cf/object.h"
#include "cf/string.h"
#include "export.h"

namespace platform::cf {

std::string address_text(const char *name, CFTypeRef cf) {
  char text[64];
  std::snprintf(text, sizeof text, "<%s %p>", name, cf);
  return text;
}

void append_description(std::string &out, const void *value,
                        CFStringRef (*describe)(const void *)) {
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

}  // namespace platform::cf

// A string describes itself; null describes nothing.
extern "C" PLATFORM_EXPORT CFStringRef CFCopyDescription(CFTypeRef cf) {
  if (!cf) return nullptr;
  const auto *header = platform::cf::checked_header(cf, "CFCopyDescription");
  if (header->type == platform::cf::Type::string) return static_cast<CFStringRef>(CFRetain(cf));
  const platform::cf::TypeOperations &type = platform::cf::operations(header);
  const std::string text =
      type.describe ? type.describe(cf) : platform::cf::address_text(type.name, cf);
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

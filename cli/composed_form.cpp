#include "composed_form.h"

#include <host/interface.h>
#include <platform/CoreFoundation.h>

namespace dirsentry_cli {

std::string composed_form(const std::string &utf8) {
  CFStringRef text =
      CFStringCreateWithCString(kCFAllocatorDefault, utf8.c_str(), kCFStringEncodingUTF8);
  if (text == nullptr) return utf8;
  CFMutableStringRef composed = CFStringCreateMutableCopy(kCFAllocatorDefault, 0, text);
  CFRelease(text);
  if (composed == nullptr) return utf8;
  CFStringNormalize(composed, kCFStringNormalizationFormC);
  // Events come in a buffer of this size; a longer form never arrives.
  char buffer[HOST_PATH_MAX];
  bool fits = CFStringGetCString(composed, buffer, sizeof buffer, kCFStringEncodingUTF8);
  CFRelease(composed);
  return fits ? std::string(buffer) : utf8;
}

}  // namespace dirsentry_cli

// Normalizes strings in a fresh process and reports whether ICU's common
// library is mapped: at start, after ASCII strings in every form, and after
// one decomposed string in form C, whose result follows as raw bytes.
#include <platform/CoreFoundation.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

const char *icu_state() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/libicuuc.so") != std::string::npos) return "mapped";
  return "not mapped";
}

CFMutableStringRef mutable_copy(const char *text) {
  CFStringRef original =
      CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
  CFMutableStringRef copy = CFStringCreateMutableCopy(kCFAllocatorDefault, 0, original);
  CFRelease(original);
  return copy;
}

}  // namespace

int main() {
  std::printf("at start: %s\n", icu_state());

  for (CFStringNormalizationForm form :
       {kCFStringNormalizationFormC, kCFStringNormalizationFormD, kCFStringNormalizationFormKC,
        kCFStringNormalizationFormKD})
    for (const char *text : {"", "/Users/me/Music/", "/tmp/A b~c/"}) {
      CFMutableStringRef copy = mutable_copy(text);
      CFStringNormalize(copy, form);
      CFRelease(copy);
    }
  std::printf("after ASCII: %s\n", icu_state());

  CFMutableStringRef decomposed = mutable_copy("/tmp/cafe\xCC\x81/");
  CFStringNormalize(decomposed, kCFStringNormalizationFormC);
  std::printf("after decomposed: %s\n", icu_state());
  char result[64] = "";
  if (!CFStringGetCString(decomposed, result, sizeof result, kCFStringEncodingUTF8))
    std::snprintf(result, sizeof result, "(no text)");
  std::printf("result: %s\n", result);
  CFRelease(decomposed);
  return 0;
}

// Prints the main bundle's folder as this layer finds it for the running
// executable, or "(none)". Tests copy it to different places and run it.
#include <platform/CoreFoundation.h>

#include <cstdio>

int main() {
  CFBundleRef bundle = CFBundleGetMainBundle();
  CFURLRef url = bundle ? CFBundleCopyBundleURL(bundle) : nullptr;
  UInt8 path[4096];
  const bool ok = url && CFURLGetFileSystemRepresentation(url, true, path, sizeof path);
  CFRelease(url);
  std::printf("%s\n", ok ? reinterpret_cast<const char *>(path) : "(none)");
  return 0;
}

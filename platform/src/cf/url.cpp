#include "cf/url.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "export.h"

namespace platform::cf {

cf_url *make_file_url(std::string_view path) {
  auto *url = allocate_with_trailing<cf_url>(path.size() + 1);
  if (!url) return nullptr;
  new (url) cf_url{make_header(Type::url), path.size()};
  char *storage = trailing<char>(url);
  std::memcpy(storage, path.data(), path.size());
  storage[path.size()] = '\0';
  return url;
}

void destroy_url(cf_url *url) { free_object(url); }

}  // namespace platform::cf

using namespace platform::cf;

// Every URL here is an absolute file path already, so resolving against a
// base changes nothing. False, with an empty buffer when it has room for one
// byte, when the terminated path does not fit.
extern "C" PLATFORM_EXPORT Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean,
                                                                    UInt8 *buffer,
                                                                    CFIndex maxBufLen) {
  if (!buffer || maxBufLen <= 0) return false;
  buffer[0] = '\0';
  if (!url || url->size >= static_cast<size_t>(maxBufLen)) return false;
  std::memcpy(buffer, trailing<const char>(url), url->size + 1);
  return true;
}

extern "C" PLATFORM_EXPORT CFTypeID CFURLGetTypeID(void) { return type_id(Type::url); }

// Kept as an absolute path: a relative one is taken against the current
// folder now, as it would be at the first use. Trailing slashes carry only
// `isDirectory`, which a path on this system does not need.
extern "C" PLATFORM_EXPORT CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef,
                                                                            const UInt8 *buffer,
                                                                            CFIndex bufLen,
                                                                            Boolean) {
  if (!buffer || bufLen <= 0) return nullptr;
  std::string_view given(reinterpret_cast<const char *>(buffer), static_cast<size_t>(bufLen));
  if (given.find('\0') != std::string_view::npos) return nullptr;
  std::string path;
  if (given.front() != '/') {
    char *cwd = getcwd(nullptr, 0);
    if (!cwd) return nullptr;
    path = cwd;
    std::free(cwd);
    if (path.back() != '/') path += '/';
  }
  path.append(given);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return make_file_url(path);
}

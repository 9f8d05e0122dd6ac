#include "cf/url.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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

namespace {

void destroy_url(Header *header) { free_object(reinterpret_cast<cf_url *>(header)); }

std::string_view path_of(CFTypeRef cf) {
  const auto *url = static_cast<CFURLRef>(cf);
  return {trailing<const char>(url), url->size};
}

bool urls_equal(CFTypeRef a, CFTypeRef b) { return path_of(a) == path_of(b); }

// By the path, as they compare.
CFHashCode hash_url(CFTypeRef cf) { return std::hash<std::string_view>{}(path_of(cf)); }

// A URL's path may hold any bytes; the description stays valid UTF-8.
std::string describe_url(CFTypeRef cf) {
  std::string out = "file://";
  for (const char c : path_of(cf)) {
    const auto byte = static_cast<unsigned char>(c);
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

}  // namespace

const TypeOperations url_operations = {"CFURL", destroy_url, urls_equal, hash_url, describe_url};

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

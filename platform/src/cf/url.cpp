#include "cf/url.h"

#include <cstring>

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

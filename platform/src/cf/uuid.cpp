/*
 * Keeps an id as sixteen raw bytes in the order given, and compares and hashes exactly those. Both
 * the description and CFUUIDCreateString take their text from uuid_text, so the two agree.
 */
#include "cf/uuid.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "export.h"

namespace platform::cf {

// The parameter is a reference to an array, so the compiler rejects a source of any other length.
cf_uuid *make_uuid(const UInt8 (&bytes)[16]) {
  auto *uuid = allocate_with_trailing<cf_uuid>(0);
  if (!uuid) return nullptr;
  new (uuid) cf_uuid{make_header(Type::uuid), {}};
  std::memcpy(uuid->bytes, bytes, sizeof uuid->bytes);
  return uuid;
}

namespace {

void destroy_uuid(Header *header) { free_object(reinterpret_cast<cf_uuid *>(header)); }

// The length is explicit because an id may contain zero bytes, which would end a C string early.
std::string_view bytes_of(CFTypeRef cf) {
  const auto *uuid = static_cast<CFUUIDRef>(cf);
  return {reinterpret_cast<const char *>(uuid->bytes), sizeof uuid->bytes};
}

bool uuids_equal(CFTypeRef a, CFTypeRef b) { return bytes_of(a) == bytes_of(b); }

CFHashCode hash_uuid(CFTypeRef cf) { return std::hash<std::string_view>{}(bytes_of(cf)); }

// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string uuid_text(const cf_uuid *uuid) {
  std::string text;
  for (std::size_t i = 0; i < sizeof uuid->bytes; ++i) {
    // Dashes go before these bytes, giving groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", uuid->bytes[i]);
    text += hex;
  }
  return text;
}

std::string describe_uuid(CFTypeRef cf) { return uuid_text(static_cast<CFUUIDRef>(cf)); }

}  // namespace

const TypeOperations uuid_operations = {"CFUUID", destroy_uuid, uuids_equal, hash_uuid,
                                        describe_uuid};

}  // namespace platform::cf

using namespace platform::cf;

extern "C" PLATFORM_EXPORT CFTypeID CFUUIDGetTypeID(void) { return type_id(Type::uuid); }

extern "C" PLATFORM_EXPORT CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
  UInt8 raw[16];
  std::memcpy(raw, &bytes, sizeof raw);
  return make_uuid(raw);
}

extern "C" PLATFORM_EXPORT CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
  CFUUIDBytes bytes{};
  // A null id gives sixteen zero bytes, which a caller cannot tell from a real id of all zeros.
  if (uuid) std::memcpy(&bytes, uuid->bytes, sizeof bytes);
  return bytes;
}

extern "C" PLATFORM_EXPORT CFStringRef CFUUIDCreateString(CFAllocatorRef, CFUUIDRef uuid) {
  if (!uuid) return nullptr;
  // The temporary text lives until the call returns, and the new string has copied it by then.
  return CFStringCreateWithCString(nullptr, uuid_text(uuid).c_str(), kCFStringEncodingUTF8);
}

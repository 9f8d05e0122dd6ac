// Internal: the few ICU C calls that normalization needs, bound by name on
// first use. Nearly every path is ASCII and never needs ICU, so a process
// that loads this library maps ICU's libraries only once a string does.
#pragma once

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

namespace platform::cf {

// The prototypes come from ICU's headers; nothing here links to ICU.
struct IcuCalls {
  decltype(&unorm2_getNFCInstance) get_nfc;
  decltype(&unorm2_getNFDInstance) get_nfd;
  decltype(&unorm2_getNFKCInstance) get_nfkc;
  decltype(&unorm2_getNFKDInstance) get_nfkd;
  decltype(&unorm2_isNormalized) is_normalized;
  decltype(&unorm2_normalize) normalize;
  decltype(&u_strFromUTF8) from_utf8;
  decltype(&u_strToUTF8) to_utf8;
};

// Loads ICU's common library on the first call, once per process and safe
// from any thread. Null, for the life of the process, when the library or
// one of the calls cannot be found, which is said once on standard error.
const IcuCalls *icu_calls();

}  // namespace platform::cf

#include "cf/icu_loader.h"

#include <dlfcn.h>
#include <unicode/uvernum.h>

#include <cstdio>
#include <optional>

// ICU's headers rename every C function to carry the version it was built
// as (u_strToUTF8 becomes u_strToUTF8_72); expanding the name before making
// it a string gives the symbol the installed ICU exports.
#define ICU_STRINGIFY(text) #text
#define ICU_EXPANDED_STRING(name) ICU_STRINGIFY(name)

namespace platform::cf {
namespace {

constexpr char kLibrary[] = "libicuuc.so." ICU_EXPANDED_STRING(U_ICU_VERSION_MAJOR_NUM);

template <typename Function>
bool bind(void *library, const char *symbol, Function &function) {
  function = reinterpret_cast<Function>(dlsym(library, symbol));
  return function != nullptr;
}

// Said once, on standard error, since it changes what every later caller
// gets: text that needs normalizing stays as it is.
std::nullopt_t unavailable(const char *why) {
  std::fprintf(stderr,
               "dsplatform: Unicode normalization needs %s, which cannot be used (%s); "
               "text is left unnormalized\n",
               kLibrary, why);
  return std::nullopt;
}

std::optional<IcuCalls> load() {
  // Local: a host with an ICU of its own keeps resolving to its own.
  void *library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) return unavailable(dlerror());
  IcuCalls calls{};
  const bool bound = bind(library, ICU_EXPANDED_STRING(unorm2_getNFCInstance), calls.get_nfc) &&
                     bind(library, ICU_EXPANDED_STRING(unorm2_getNFDInstance), calls.get_nfd) &&
                     bind(library, ICU_EXPANDED_STRING(unorm2_getNFKCInstance), calls.get_nfkc) &&
                     bind(library, ICU_EXPANDED_STRING(unorm2_getNFKDInstance), calls.get_nfkd) &&
                     bind(library, ICU_EXPANDED_STRING(unorm2_isNormalized), calls.is_normalized) &&
                     bind(library, ICU_EXPANDED_STRING(unorm2_normalize), calls.normalize) &&
                     bind(library, ICU_EXPANDED_STRING(u_strFromUTF8), calls.from_utf8) &&
                     bind(library, ICU_EXPANDED_STRING(u_strToUTF8), calls.to_utf8);
  if (!bound) {
    dlclose(library);
    return unavailable("a call it should export is missing");
  }
  return calls;  // the library stays loaded for the life of the process
}

}  // namespace

const IcuCalls *icu_calls() {
  static const std::optional<IcuCalls> calls = load();
  return calls ? &*calls : nullptr;
}

}  // namespace platform::cf

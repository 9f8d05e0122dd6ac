#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "cf/icu_loader.h"
#include "cf/string.h"
#include "cf/utf8.h"
#include "export.h"

namespace platform::cf {
namespace {

const UNormalizer2 *normalizer_for(const IcuCalls &icu, CFStringNormalizationForm form) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2 *normalizer = nullptr;
  switch (form) {
    case kCFStringNormalizationFormD:
      normalizer = icu.get_nfd(&status);
      break;
    case kCFStringNormalizationFormKD:
      normalizer = icu.get_nfkd(&status);
      break;
    case kCFStringNormalizationFormC:
      normalizer = icu.get_nfc(&status);
      break;
    case kCFStringNormalizationFormKC:
      normalizer = icu.get_nfkc(&status);
      break;
  }
  return U_SUCCESS(status) ? normalizer : nullptr;
}

// What an ICU call wrote; null `units` when it failed or memory was short.
template <typename Unit>
struct Output {
  std::unique_ptr<Unit[]> units;
  int32_t length = 0;
};

// `call(buffer, capacity, status)` returns the length of its result. ICU
// never writes past the capacity and reports the length it needed instead,
// so a wrong guess costs one retry with exactly that much.
template <typename Unit, typename Call>
Output<Unit> call_icu(size_t guess, Call call) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto capacity = static_cast<int32_t>(std::min<size_t>(guess, INT32_MAX));
    Output<Unit> out{std::unique_ptr<Unit[]>(new (std::nothrow) Unit[capacity])};
    if (!out.units) return {};
    UErrorCode status = U_ZERO_ERROR;
    out.length = call(out.units.get(), capacity, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && out.length > capacity) {
      guess = static_cast<size_t>(out.length);
      continue;
    }
    if (U_FAILURE(status) || out.length < 0 || out.length > capacity) return {};
    return out;
  }
  return {};
}

}  // namespace
}  // namespace platform::cf

using namespace platform::cf;

// Only mutable strings change; anything else (a constant, say) is left as it
// is. Without ICU, on an ICU failure or a memory shortage the text stays
// unnormalized rather than half-written.
extern "C" PLATFORM_EXPORT void CFStringNormalize(CFMutableStringRef str,
                                                  CFStringNormalizationForm form) {
  if (!str || !str->is_mutable || str->ascii) return;  // ASCII is in every form already
  if (str->size > INT32_MAX) return;                   // past ICU's lengths
  const IcuCalls *icu = icu_calls();
  if (!icu) return;
  const UNormalizer2 *normalizer = normalizer_for(*icu, form);
  if (!normalizer) return;

  // The string knows its UTF-16 length, so this guess is exact.
  const auto text = call_icu<UChar>(static_cast<size_t>(str->utf16_length),
                                    [&](UChar *out, int32_t capacity, UErrorCode *status) {
                                      int32_t length = 0;
                                      icu->from_utf8(out, capacity, &length, str->bytes,
                                                     static_cast<int32_t>(str->size), status);
                                      return length;
                                    });
  if (!text.units) return;
  UErrorCode status = U_ZERO_ERROR;
  if (icu->is_normalized(normalizer, text.units.get(), text.length, &status) || U_FAILURE(status))
    return;

  const auto units = static_cast<size_t>(text.length);
  const auto normalized = call_icu<UChar>(
      units + units / 2 + 16, [&](UChar *out, int32_t capacity, UErrorCode *status) {
        return icu->normalize(normalizer, text.units.get(), text.length, out, capacity, status);
      });
  if (!normalized.units) return;
  const auto utf8 = call_icu<char>(
      str->size + str->size / 2 + 16, [&](char *out, int32_t capacity, UErrorCode *status) {
        int32_t length = 0;
        icu->to_utf8(out, capacity, &length, normalized.units.get(), normalized.length, status);
        return length;
      });
  if (!utf8.units) return;
  const auto size = static_cast<size_t>(utf8.length);
  const Utf8Scan scan = scan_utf8(utf8.units.get(), size);
  if (!scan.valid) return;
  replace_text(str, utf8.units.get(), size, scan.ascii, scan.utf16_units);
}

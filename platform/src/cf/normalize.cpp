#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <cstdlib>
#include <cstring>

#include "cf/string.h"
#include "cf/utf8.h"
#include "export.h"

namespace platform::cf {
namespace {

const icu::Normalizer2 *normalizer_for(CFStringNormalizationForm form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2 *normalizer = nullptr;
  switch (form) {
    case kCFStringNormalizationFormD:
      normalizer = icu::Normalizer2::getNFDInstance(status);
      break;
    case kCFStringNormalizationFormKD:
      normalizer = icu::Normalizer2::getNFKDInstance(status);
      break;
    case kCFStringNormalizationFormC:
      normalizer = icu::Normalizer2::getNFCInstance(status);
      break;
    case kCFStringNormalizationFormKC:
      normalizer = icu::Normalizer2::getNFKCInstance(status);
      break;
  }
  return U_SUCCESS(status) ? normalizer : nullptr;
}

// Collects ICU's UTF-8 output in a malloc'd buffer; remembers a failed
// growth instead of throwing through ICU.
class MallocSink : public icu::ByteSink {
 public:
  ~MallocSink() override { std::free(data_); }
  void Append(const char *bytes, int32_t n) override {
    if (failed_ || n <= 0) return;
    const size_t needed = size_ + static_cast<size_t>(n);
    if (needed > capacity_) {
      const size_t capacity = needed > 2 * capacity_ ? needed : 2 * capacity_;
      auto *grown = static_cast<char *>(std::realloc(data_, capacity));
      if (!grown) {
        failed_ = true;
        return;
      }
      data_ = grown;
      capacity_ = capacity;
    }
    std::memcpy(data_ + size_, bytes, static_cast<size_t>(n));
    size_ = needed;
  }
  void reserve(size_t capacity) {
    data_ = static_cast<char *>(std::malloc(capacity));
    capacity_ = data_ ? capacity : 0;
  }
  bool failed() const { return failed_; }
  const char *data() const { return data_ ? data_ : ""; }
  size_t size() const { return size_; }

 private:
  char *data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool failed_ = false;
};

}  // namespace
}  // namespace platform::cf

using namespace platform::cf;

// Only mutable strings change; anything else (a constant, say) is left as it
// is. On an ICU failure or a memory shortage the text stays unnormalized
// rather than half-written.
extern "C" PLATFORM_EXPORT void CFStringNormalize(CFMutableStringRef str,
                                                  CFStringNormalizationForm form) {
  if (!str || !str->is_mutable || str->ascii) return;  // ASCII is in every form already
  const icu::Normalizer2 *normalizer = normalizer_for(form);
  if (!normalizer) return;
  const icu::StringPiece text(str->bytes, static_cast<int32_t>(str->size));
  UErrorCode status = U_ZERO_ERROR;
  if (normalizer->isNormalizedUTF8(text, status) || U_FAILURE(status)) return;

  MallocSink sink;
  sink.reserve(str->size + str->size / 2 + 16);
  normalizer->normalizeUTF8(0, text, sink, nullptr, status);
  if (U_FAILURE(status) || sink.failed()) return;
  const Utf8Scan scan = scan_utf8(sink.data(), sink.size());
  if (!scan.valid) return;
  replace_text(str, sink.data(), sink.size(), scan.ascii, scan.utf16_units);
}

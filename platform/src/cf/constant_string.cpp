// CFSTR: one immortal string per distinct literal text, made on first use.
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cf/string.h"
#include "cf/utf8.h"
#include "export.h"

namespace {

struct Interned {
  Interned(std::string_view literal, const platform::cf::Utf8Scan &scan)
      : text(literal),
        string{platform::cf::make_immortal_header(platform::cf::Type::string),
               false,
               scan.ascii,
               scan.utf16_units,
               text.size(),
               text.c_str(),
               nullptr,
               0} {}
  const std::string text;
  cf_string string;
};

std::mutex s_mutex;
// Never freed: the strings are constants the program may use until it exits.
auto *s_table = new std::unordered_map<std::string_view, Interned *>;

}  // namespace

using namespace platform::cf;

// Null for text that is not UTF-8, as for any other string.
extern "C" PLATFORM_EXPORT CFStringRef __CFStringMakeConstantString(const char *cStr) {
  if (!cStr) return nullptr;
  const std::string_view text(cStr);
  std::lock_guard lock(s_mutex);
  auto found = s_table->find(text);
  if (found != s_table->end()) return &found->second->string;
  const Utf8Scan scan = scan_utf8(text.data(), text.size());
  if (!scan.valid) return nullptr;
  auto *entry = new (std::nothrow) Interned(text, scan);
  if (!entry) return nullptr;
  s_table->emplace(entry->text, entry);
  return &entry->string;
}

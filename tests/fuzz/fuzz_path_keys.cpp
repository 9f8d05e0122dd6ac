// Path keys from any bytes of any length: a key exists exactly for the
// paths inside the buffers' domain and is the folder path, with its final
// "/", ASCII-lowered when folded, written back to front.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "plugin_module.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  plugin().ext_main(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzInput in(data, size);
  const std::uint8_t choice = in.byte();
  const unsigned char fold = choice & 1 ? static_cast<unsigned char>(choice | 1) : 0;
  std::string text = in.rest();
  // Exactly sized, so that a read past the text shows. A text that fills a
  // whole path buffer may come without its terminator.
  const bool terminated = !(choice & 2) || text.size() < HOST_PATH_MAX;
  std::vector<char> block(text.begin(), text.end());
  if (terminated) block.push_back('\0');

  host_symbol *key = plugin().dirsentry_hashsym_forpath(block.data(), fold);

  const std::size_t n = strnlen(block.data(), std::min<std::size_t>(block.size(), HOST_PATH_MAX));
  const bool slash = n > 0 && block[n - 1] == '/';
  if (n == 0 || n == HOST_PATH_MAX || (!slash && n + 1 == HOST_PATH_MAX)) {
    if (key) std::abort();
    return 0;
  }
  std::string expected(block.data(), n);
  if (!slash) expected += '/';
  if (fold) {
    for (char &c : expected)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::reverse(expected.begin(), expected.end());
  if (!key || expected != key->name) std::abort();
  // Keys are interned: the same folder, with or without its one final "/",
  // gives the very same symbol.
  std::string other(block.data(), n);
  if (slash)
    other.pop_back();
  else
    other += '/';
  if (!other.empty() && other.back() != '/' &&
      plugin().dirsentry_hashsym_forpath(other.c_str(), fold) != key)
    std::abort();
  return 0;
}

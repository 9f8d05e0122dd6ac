// The registry walk over random registries and folder paths: the walk finds
// the stream of the nearest registered enclosing folder, the same for both
// settings of skipexact, and never reads outside the folder buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "plugin_module.h"

namespace {

// Folder names that collide under folding or look like path steps.
const char *const kNames[] = {"a", "b", "A", "c.d", "\xc3\xa9", "..", "e\xcc\x81", "."};

std::string folder_from(FuzzInput &in) {
  std::string path = "/";
  for (std::uint8_t b = in.byte(); b != 0xFF && b != 0 && !in.empty(); b = in.byte())
    path += std::string(kNames[b % 8]) + "/";
  return path;
}

// Stand-ins for streams: the walk only compares and returns them.
fseventstream *stand_in(std::size_t i) {
  static char slots[64];
  return reinterpret_cast<fseventstream *>(&slots[i % 64]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  plugin().ext_main(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzInput in(data, size);
  host_hashtab *registry = plugin().dirsentry_registry();
  std::map<std::string, fseventstream *> registered;
  const std::size_t count = in.byte() % 12;
  for (std::size_t i = 0; i < count; ++i) {
    std::string folder = folder_from(in);
    if (folder.size() < HOST_PATH_MAX) registered[folder] = stand_in(i);
  }
  for (const auto &[folder, stream] : registered)
    hashtab_store(registry, plugin().dirsentry_hashsym_forpath(folder.c_str(), 0), stream);

  auto record = std::make_unique<dirsentry>();
  const std::uint8_t shape = in.byte();
  std::string path = shape & 1 ? in.rest() : folder_from(in);
  if (shape & 2 && !path.empty() && path.back() == '/') path.pop_back();
  if (shape & 4 && path.size() + 2 < HOST_PATH_MAX) {  // deep, up to the buffer's end
    const std::string step = "/" + std::string(32 + in.byte() % 96, 'a');
    std::string deep;
    while (deep.size() + step.size() + path.size() < HOST_PATH_MAX) deep += step;
    path = deep + path;
  }
  // A folder buffer may be full to its last byte, unterminated.
  std::memcpy(record->pathname, path.data(), std::min<std::size_t>(path.size(), HOST_PATH_MAX));
  const std::size_t n = strnlen(record->pathname, HOST_PATH_MAX - 1);
  const std::string held(record->pathname, n);

  fseventstream *found[2] = {};
  for (unsigned char skip : {0, 1}) {
    record->skipexact = skip;
    plugin().dirsentry_findstream(record.get(), &found[skip]);
  }
  if (!held.empty() && held.back() == '/') {
    // The nearest registered folder that encloses the path, or is it.
    fseventstream *expected = nullptr;
    for (std::size_t end = held.size(); end > 0 && !expected; --end) {
      if (held[end - 1] != '/') continue;
      auto hit = registered.find(held.substr(0, end));
      if (hit != registered.end()) expected = hit->second;
    }
    if (found[0] != expected || found[1] != expected) std::abort();
  } else {
    for (fseventstream *f : found) {
      if (!f) continue;
      bool known = false;
      for (const auto &[folder, stream] : registered)
        known |= stream == f && (held + "/").compare(0, folder.size(), folder) == 0;
      if (!known) std::abort();
    }
  }

  for (const auto &[folder, stream] : registered)
    hashtab_chuckkey(registry, plugin().dirsentry_hashsym_forpath(folder.c_str(), 0));
  if (hashtab_getsize(registry) != 0) std::abort();
  return 0;
}

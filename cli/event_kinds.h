// The names of an event's flags, as every output format spells them.
#pragma once

#include <cstdint>
#include <string>

namespace dirsentry_cli {

// The change kinds and signals among `flags` (e.g. "created,modified"), in the
// order of their bits, joined by `separator`; empty when none is set.
std::string kind_names(uint32_t flags, const char *separator);

// "file", "dir" or "symlink"; empty when the flags do not say.
const char *item_type(uint32_t flags);

}  // namespace dirsentry_cli

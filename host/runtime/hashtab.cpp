// Tables keyed by symbol identity. A table is used by one thread at a time.
// While hashtab_funall walks a table, stores and removals are refused and
// freeing the table waits for the walk to end, so a misbehaving callback
// cannot invalidate the walk.
#include "hashtab.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#include "export.h"
#include "live_objects.h"

struct host_hashtab {
  host_object header;
  std::unordered_map<host_symbol *, void *> entries;
  long flags = 0;
  int walks = 0;
  std::optional<host::TableRelease> pending_release;
};

namespace host {
namespace {

// A slot hint beyond this is not worth reserving up front.
constexpr long kLargestReserve = 1L << 16;

bool usable(const host_hashtab *t) {
  return t && header_says(t->header, ObjectKind::table) && !t->pending_release;
}

bool changeable(const host_hashtab *t) { return usable(t) && t->walks == 0; }

void destroy(host_hashtab *t, TableRelease how) {
  std::vector<void *> values;
  if (how == TableRelease::with_values && !(t->flags & HOST_HASHTAB_PLAIN)) {
    for (const auto &[key, value] : t->entries) values.push_back(value);
  }
  t->header.host_private[0] = nullptr;
  live_objects_remove(t);
  delete t;
  // Values that are not host objects, or that an earlier value's destructor
  // already freed, are refused by object_free and left alone.
  for (void *value : values) object_free(value);
}

}  // namespace

void hashtab_release(host_hashtab *t, TableRelease how) {
  if (t->walks > 0) {
    t->pending_release = how;
    return;
  }
  destroy(t, how);
}

}  // namespace host

using host::changeable;
using host::usable;

extern "C" HOST_EXPORT host_hashtab *hashtab_new(long slots) {
  try {
    auto t = std::make_unique<host_hashtab>();
    host::fill_header(t->header, host::ObjectKind::table, nullptr);
    t->entries.reserve(std::clamp(slots, 0L, host::kLargestReserve));
    host::live_objects_add(t.get(), host::ObjectKind::table);
    return t.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

extern "C" HOST_EXPORT host_err hashtab_flags(host_hashtab *t, long flags) {
  if (!usable(t) || (flags & ~static_cast<long>(HOST_HASHTAB_PLAIN))) return HOST_ERR_INVALID;
  t->flags = flags;
  return HOST_ERR_NONE;
}

extern "C" HOST_EXPORT host_err hashtab_store(host_hashtab *t, host_symbol *key, void *value) {
  if (!changeable(t) || !key) return HOST_ERR_INVALID;
  try {
    t->entries.insert_or_assign(key, value);
  } catch (const std::bad_alloc &) {
    return HOST_ERR_NO_MEMORY;
  }
  return HOST_ERR_NONE;
}

extern "C" HOST_EXPORT host_err hashtab_lookup(host_hashtab *t, host_symbol *key, void **out) {
  if (!usable(t) || !out) return HOST_ERR_INVALID;
  auto found = t->entries.find(key);
  if (found == t->entries.end()) return HOST_ERR_NOT_FOUND;
  *out = found->second;
  return HOST_ERR_NONE;
}

extern "C" HOST_EXPORT host_err hashtab_chuckkey(host_hashtab *t, host_symbol *key) {
  if (!changeable(t)) return HOST_ERR_INVALID;
  return t->entries.erase(key) ? HOST_ERR_NONE : HOST_ERR_NOT_FOUND;
}

extern "C" HOST_EXPORT long hashtab_getsize(host_hashtab *t) {
  return usable(t) ? static_cast<long>(t->entries.size()) : 0;
}

extern "C" HOST_EXPORT void hashtab_funall(host_hashtab *t, host_hashtab_fn fn, void *arg) {
  if (!usable(t) || !fn) return;
  ++t->walks;
  for (const auto &[key, value] : t->entries) {
    fn(key, value, arg);
    if (t->pending_release) break;
  }
  if (--t->walks == 0 && t->pending_release) host::destroy(t, *t->pending_release);
}

extern "C" HOST_EXPORT void hashtab_chuck(host_hashtab *t) {
  if (host::live_objects_begin_free(t, host::ObjectKind::table)) {
    host::hashtab_release(t, host::TableRelease::table_only);
  }
}

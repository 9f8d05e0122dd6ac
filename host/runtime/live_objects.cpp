/*
 * Keeps a process-wide registry that maps the address of a live host object to its kind, with one
 * mutex guarding the entries and the per-kind counts. An object enters through live_objects_add,
 * is claimed by live_objects_begin_free and leaves through live_objects_remove; its memory may go
 * only after that. The header marks are a separate check that takes no lock but reads the object
 * itself.
 */
#include "live_objects.h"

#include <array>
#include <mutex>
#include <unordered_map>

namespace host {
namespace {

struct LiveEntry {
  ObjectKind kind;
  bool being_freed = false;
};

struct LiveObjects {
  std::mutex mutex;
  std::unordered_map<const void *, LiveEntry> entries;
  // Indexed by ObjectKind, as is kMagicBytes, so a new kind needs both arrays enlarged. An object
  // being freed still counts until live_objects_remove.
  std::array<long, 3> counts{};
};

// Never destroyed: objects may be freed from static destructors of clients.
LiveObjects &live_objects() {
  static LiveObjects *const objects = new LiveObjects;
  return *objects;
}

// Distinct addresses that no allocation can have.
constexpr std::array<char, 3> kMagicBytes{};

}  // namespace

const void *header_magic(ObjectKind kind) { return &kMagicBytes[static_cast<int>(kind)]; }

void fill_header(host_object &header, ObjectKind kind, const void *cls) {
  header.host_private[0] = header_magic(kind);
  header.host_private[1] = cls;
}

bool header_says(const host_object &header, ObjectKind kind) {
  return header.host_private[0] == header_magic(kind);
}

void live_objects_add(const void *obj, ObjectKind kind) {
  LiveObjects &live = live_objects();
  std::lock_guard lock(live.mutex);
  live.entries.insert_or_assign(obj, LiveEntry{kind});
  ++live.counts[static_cast<int>(kind)];
}

std::optional<ObjectKind> live_objects_kind(const void *obj) {
  LiveObjects &live = live_objects();
  std::lock_guard lock(live.mutex);
  auto found = live.entries.find(obj);
  if (found == live.entries.end() || found->second.being_freed) return std::nullopt;
  return found->second.kind;
}

std::optional<ObjectKind> live_objects_begin_free(const void *obj,
                                                  std::optional<ObjectKind> expected) {
  LiveObjects &live = live_objects();
  std::lock_guard lock(live.mutex);
  auto found = live.entries.find(obj);
  if (found == live.entries.end() || found->second.being_freed) return std::nullopt;
  // The kind is compared before the mark is set, so a refused call leaves the object live and
  // claimable. Test and mark share one lock, so just one of two racing frees wins.
  if (expected && found->second.kind != *expected) return std::nullopt;
  found->second.being_freed = true;
  return found->second.kind;
}

void live_objects_remove(const void *obj) {
  LiveObjects &live = live_objects();
  std::lock_guard lock(live.mutex);
  auto found = live.entries.find(obj);
  if (found == live.entries.end()) return;
  --live.counts[static_cast<int>(found->second.kind)];
  live.entries.erase(found);
}

long live_objects_count(ObjectKind kind) {
  LiveObjects &live = live_objects();
  std::lock_guard lock(live.mutex);
  return live.counts[static_cast<int>(kind)];
}

}  // namespace host

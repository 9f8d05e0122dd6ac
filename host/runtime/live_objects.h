// Which pointers are host objects, and of what kind. object_free consults it
// before touching memory, so foreign and already-freed pointers are refused
// without being read.
#pragma once

#include <host/interface.h>

#include <optional>

namespace host {

enum class ObjectKind { instance, table, list };

// Written into the first header word; lets table and list calls catch a
// wrong pointer cheaply without a registry look-up.
const void *header_magic(ObjectKind kind);
void fill_header(host_object &header, ObjectKind kind, const void *cls);
bool header_says(const host_object &header, ObjectKind kind);

void live_objects_add(const void *obj, ObjectKind kind);
// The kind of a live object that is not already being freed.
std::optional<ObjectKind> live_objects_kind(const void *obj);
// Marks a live object as being freed and gives its kind; nullopt when the
// pointer is no live object, is already being freed, or is of another kind
// than `expected`. Its memory is released later, after live_objects_remove.
std::optional<ObjectKind> live_objects_begin_free(const void *obj,
                                                  std::optional<ObjectKind> expected = {});
void live_objects_remove(const void *obj);
long live_objects_count(ObjectKind kind);

}  // namespace host

/*
 * Fills a host_stats with counts of classes, objects, symbols and path ids. Each is read by its
 * own call, so together they are no single snapshot.
 */
#include <host/runtime.h>

#include "classes.h"
#include "export.h"
#include "live_objects.h"
#include "path_ids.h"
#include "symbols.h"

extern "C" HOST_EXPORT void host_get_stats(host_stats *out) {
  if (!out) return;
  out->classes_registered = host::classes_registered();
  out->objects_live = host::live_objects_count(host::ObjectKind::instance);
  out->tables_live = host::live_objects_count(host::ObjectKind::table);
  out->lists_live = host::live_objects_count(host::ObjectKind::list);
  out->symbols = host::symbol_count();
  out->path_ids = host::path_id_count();
}

#pragma once

#include <host/interface.h>

namespace host {

enum class TableRelease { table_only, with_values };

// Frees a table that live_objects_begin_free has claimed; deferred to the end
// of a hashtab_funall walk when one is under way.
void hashtab_release(host_hashtab *t, TableRelease how);

}  // namespace host

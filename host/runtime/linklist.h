#pragma once

#include <host/interface.h>

namespace host {

// Frees a list that live_objects_begin_free has claimed; deferred to the end
// of the outermost linklist_funall walk when one is under way.
void linklist_release(host_linklist *l);

}  // namespace host

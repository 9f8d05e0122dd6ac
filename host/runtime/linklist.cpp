// Ordered lists of plain references, used by one thread at a time. During a
// walk the slots never move: a removal only marks its slot empty, and empty
// slots are dropped when the outermost walk ends. That keeps every walk, and
// walks nested in it, on valid memory whatever the callback does.
#include "linklist.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "export.h"
#include "live_objects.h"

namespace {

struct Slot {
  void *item;
  bool present;
};

}  // namespace

struct host_linklist {
  host_object header;
  std::vector<Slot> slots;
  long size = 0;
  int walks = 0;
  bool release_pending = false;
};

namespace host {
namespace {

bool usable(const host_linklist *l) {
  return l && header_says(l->header, ObjectKind::list) && !l->release_pending;
}

void destroy(host_linklist *l) {
  l->header.host_private[0] = nullptr;
  live_objects_remove(l);
  delete l;
}

}  // namespace

void linklist_release(host_linklist *l) {
  if (l->walks > 0) {
    l->release_pending = true;
    return;
  }
  destroy(l);
}

}  // namespace host

using host::usable;

extern "C" HOST_EXPORT host_linklist *linklist_new(void) {
  try {
    auto l = std::make_unique<host_linklist>();
    host::fill_header(l->header, host::ObjectKind::list, nullptr);
    host::live_objects_add(l.get(), host::ObjectKind::list);
    return l.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

extern "C" HOST_EXPORT long linklist_append(host_linklist *l, void *item) {
  if (!usable(l)) return -1;
  try {
    l->slots.push_back(Slot{item, true});
  } catch (const std::bad_alloc &) {
    return -1;
  }
  return l->size++;
}

extern "C" HOST_EXPORT host_err linklist_chuckobject(host_linklist *l, void *item) {
  if (!usable(l)) return HOST_ERR_INVALID;
  auto found = std::find_if(l->slots.begin(), l->slots.end(),
                            [item](const Slot &slot) { return slot.present && slot.item == item; });
  if (found == l->slots.end()) return HOST_ERR_NOT_FOUND;
  if (l->walks > 0) {
    found->present = false;
  } else {
    l->slots.erase(found);
  }
  --l->size;
  return HOST_ERR_NONE;
}

extern "C" HOST_EXPORT long linklist_getsize(host_linklist *l) { return usable(l) ? l->size : 0; }

extern "C" HOST_EXPORT void linklist_funall(host_linklist *l, host_funall_fn fn, void *arg) {
  if (!usable(l) || !fn) return;
  ++l->walks;
  // Items appended from here on lie beyond `end`: this walk does not visit them.
  const std::size_t end = l->slots.size();
  for (std::size_t i = 0; i < end && !l->release_pending; ++i) {
    if (l->slots[i].present) fn(l->slots[i].item, arg);
  }
  if (--l->walks > 0) return;
  if (l->release_pending) {
    host::destroy(l);
    return;
  }
  std::erase_if(l->slots, [](const Slot &slot) { return !slot.present; });
}

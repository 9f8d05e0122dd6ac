// Instances: allocation, the constructor and method calls by type code, and
// object_free for every kind of host object.
#include <host/runtime.h>

#include <cstdlib>
#include <new>

#include "classes.h"
#include "export.h"
#include "hashtab.h"
#include "linklist.h"
#include "live_objects.h"
#include "typed_call.h"

namespace {

// A vector carries any number of arguments; pointers go one by one, so at
// most as many as the dispatch knows.
bool valid_arguments(int type, long argc, void **argv) {
  const bool fits = type == HOST_ARGS_VECTOR || argc <= HOST_MAX_ARGS;
  // A null argv passes only with argc 0. The upper limit applies to pointer calls alone, while a
  // negative count is refused for both.
  return argc >= 0 && fits && (argc == 0 || argv);
}

using Destructor = void (*)(void *);
using VectorConstructor = void *(*)(host_symbol *, long, void **);
using VectorMethod = void (*)(void *, host_symbol *, long, void **);

}  // namespace

extern "C" HOST_EXPORT void *object_alloc(host_class *c) {
  auto info = host::class_info(c);
  if (!info) return nullptr;
  // calloc gives the zeroed fields that object_new promises for a class without a constructor. The
  // header sits at the start, so info->size must cover it.
  auto *header = static_cast<host_object *>(std::calloc(1, info->size));
  if (!header) return nullptr;
  host::fill_header(*header, host::ObjectKind::instance, c);
  try {
    host::live_objects_add(header, host::ObjectKind::instance);
  } catch (const std::bad_alloc &) {
    // object_free refuses unregistered memory, so a failed registration has to give the block back
    // here.
    std::free(header);
    return nullptr;
  }
  return header;
}

extern "C" HOST_EXPORT host_err object_free(void *obj) {
  // Claiming comes first: a destructor that calls object_free on its own object gets
  // HOST_ERR_INVALID rather than a second free. From here on object_class refuses the object too,
  // so object_method cannot be used on it inside the destructor.
  auto kind = host::live_objects_begin_free(obj);
  if (!kind) return HOST_ERR_INVALID;
  switch (*kind) {
    case host::ObjectKind::table:
      host::hashtab_release(static_cast<host_hashtab *>(obj), host::TableRelease::with_values);
      break;
    case host::ObjectKind::list:
      host::linklist_release(static_cast<host_linklist *>(obj));
      break;
    case host::ObjectKind::instance: {
      auto *header = static_cast<host_object *>(obj);
      auto info = host::class_info(static_cast<const host_class *>(header->host_private[1]));
      if (info && info->dtor) reinterpret_cast<Destructor>(info->dtor)(obj);
      header->host_private[0] = nullptr;
      // The entry has to go before the memory does. Otherwise another thread could be given the
      // same address by calloc and register it, and this removal would then erase the new object's
      // entry.
      host::live_objects_remove(obj);
      std::free(obj);
      break;
    }
  }
  return HOST_ERR_NONE;
}

extern "C" HOST_EXPORT host_class *object_class(void *obj) {
  // An empty optional differs from instance too, so an unknown pointer, a table, a list or an
  // object being freed gives null before obj is read.
  if (host::live_objects_kind(obj) != host::ObjectKind::instance) return nullptr;
  return static_cast<host_class *>(
      const_cast<void *>(static_cast<host_object *>(obj)->host_private[1]));
}

// A class without a constructor gets a plain zeroed instance.
extern "C" HOST_EXPORT void *object_new(host_symbol *name_space, host_symbol *classname, long argc,
                                        void **argv) {
  host_class *c = class_findbyname(name_space, classname);
  auto info = host::class_info(c);
  if (!info || !valid_arguments(info->type, argc, argv)) return nullptr;
  if (!info->ctor) return object_alloc(c);
  if (info->type == HOST_ARGS_VECTOR) {
    return reinterpret_cast<VectorConstructor>(info->ctor)(classname, argc, argv);
  }
  return host::call_with_pointers<void *>(info->ctor, argc, argv);
}

extern "C" HOST_EXPORT host_err object_method(void *obj, host_symbol *name, long argc,
                                              void **argv) {
  host_class *c = object_class(obj);
  if (!c) return HOST_ERR_INVALID;
  auto method = host::class_method(c, name);
  if (!method) return HOST_ERR_NOT_FOUND;
  if (!valid_arguments(method->type, argc, argv)) return HOST_ERR_INVALID;
  if (method->type == HOST_ARGS_VECTOR) {
    reinterpret_cast<VectorMethod>(method->fn)(obj, name, argc, argv);
  } else {
    host::call_with_pointers<void>(method->fn, argc, argv, obj);
  }
  // Methods return void, so this says that the call was made and nothing about its outcome.
  return HOST_ERR_NONE;
}

#include "classes.h"

#include <host/runtime.h>

#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "export.h"

struct host_class {
  host::ClassInfo info;
  std::unordered_map<host_symbol *, host::Method> methods;
  host_symbol *name_space = nullptr;  // set once registered
};

namespace host {
namespace {

struct ClassStore {
  std::shared_mutex mutex;
  // Classes live for the process's life, like the symbols naming them.
  std::unordered_set<const host_class *> made;
  std::unordered_map<host_symbol *, std::unordered_map<host_symbol *, host_class *>> registered;
  long registrations = 0;
};

ClassStore &class_store() {
  static ClassStore *const store = new ClassStore;
  return *store;
}

bool known_type(int type) { return type == HOST_ARGS_VECTOR || type == HOST_ARGS_POINTERS; }

}  // namespace

std::optional<ClassInfo> class_info(const host_class *c) {
  ClassStore &store = class_store();
  std::shared_lock lock(store.mutex);
  if (!store.made.contains(c)) return std::nullopt;
  return c->info;
}

std::optional<Method> class_method(const host_class *c, host_symbol *name) {
  ClassStore &store = class_store();
  std::shared_lock lock(store.mutex);
  if (!store.made.contains(c)) return std::nullopt;
  auto found = c->methods.find(name);
  if (found == c->methods.end()) return std::nullopt;
  return found->second;
}

long classes_registered() {
  ClassStore &store = class_store();
  std::shared_lock lock(store.mutex);
  return store.registrations;
}

}  // namespace host

using host::class_store;
using host::ClassStore;

// Only the first type code counts, so the rest of the list is never read.
extern "C" HOST_EXPORT host_class *class_new(const char *name, host_method ctor, host_method dtor,
                                             long size, host_method /*reserved*/, int type, ...) {
  if (!name || !*name || size < static_cast<long>(sizeof(host_object)) || !host::known_type(type)) {
    return nullptr;
  }
  host_symbol *symbol = gensym(name);
  if (!symbol) return nullptr;
  try {
    auto made = std::make_unique<host_class>(host_class{{symbol, ctor, dtor, size, type}, {}});
    ClassStore &store = class_store();
    std::unique_lock lock(store.mutex);
    store.made.insert(made.get());
    return made.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

// A method name is given once per class; a second definition is refused and
// the first one kept, so a class cannot change behaviour under its clients.
extern "C" HOST_EXPORT host_err class_addmethod(host_class *c, host_method fn, const char *name,
                                                int type, ...) {
  if (!fn || !name || !*name || !host::known_type(type)) return HOST_ERR_INVALID;
  host_symbol *symbol = gensym(name);
  if (!symbol) return HOST_ERR_NO_MEMORY;
  ClassStore &store = class_store();
  std::unique_lock lock(store.mutex);
  if (!store.made.contains(c)) return HOST_ERR_INVALID;
  try {
    return c->methods.emplace(symbol, host::Method{fn, type}).second ? HOST_ERR_NONE
                                                                     : HOST_ERR_INVALID;
  } catch (const std::bad_alloc &) {
    return HOST_ERR_NO_MEMORY;
  }
}

// A class is registered at most once, in one namespace, and a name names one
// class: registering a class again, or another class under a taken name, is
// refused with HOST_ERR_INVALID and the first registration stays.
extern "C" HOST_EXPORT host_err class_register(host_symbol *name_space, host_class *c) {
  if (!name_space) return HOST_ERR_INVALID;
  ClassStore &store = class_store();
  std::unique_lock lock(store.mutex);
  if (!store.made.contains(c) || c->name_space) return HOST_ERR_INVALID;
  try {
    if (!store.registered[name_space].emplace(c->info.name, c).second) return HOST_ERR_INVALID;
  } catch (const std::bad_alloc &) {
    return HOST_ERR_NO_MEMORY;
  }
  c->name_space = name_space;
  ++store.registrations;
  return HOST_ERR_NONE;
}

extern "C" HOST_EXPORT host_class *class_findbyname(host_symbol *name_space, host_symbol *name) {
  ClassStore &store = class_store();
  std::shared_lock lock(store.mutex);
  auto in_space = store.registered.find(name_space);
  if (in_space == store.registered.end()) return nullptr;
  auto found = in_space->second.find(name);
  return found == in_space->second.end() ? nullptr : found->second;
}

extern "C" HOST_EXPORT host_method class_findmethod(host_class *c, host_symbol *name) {
  auto method = host::class_method(c, name);
  return method ? method->fn : nullptr;
}

extern "C" HOST_EXPORT const char *class_getname(host_class *c) {
  auto info = host::class_info(c);
  return info ? info->name->name : nullptr;
}

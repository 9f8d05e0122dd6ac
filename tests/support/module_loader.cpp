/*
 * Opens the module and fills one table of function pointers from a macro list, so a missing export
 * aborts the process at load. plugin() only binds, loaded_plugin() also runs ext_main, and both
 * hand out the same table.
 */
#include "module_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

PluginModule load() {
  // RTLD_NOW: every host function the module needs must resolve at load.
  void *handle = dlopen(DIRSENTRY_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "cannot load %s: %s\n", DIRSENTRY_MODULE_PATH, dlerror());
    std::abort();
  }
  PluginModule m{};
#define DIRSENTRY_BIND(name)                                         \
  m.name = reinterpret_cast<decltype(m.name)>(dlsym(handle, #name)); \
  if (!m.name) {                                                     \
    std::fprintf(stderr, "module does not export %s\n", #name);      \
    std::abort();                                                    \
  }
  DIRSENTRY_FUNCTIONS(DIRSENTRY_BIND)
#undef DIRSENTRY_BIND
  return m;
}

}  // namespace

const PluginModule &plugin() {
  static const PluginModule module = load();
  return module;
}

const PluginModule &loaded_plugin() {
  // A function-local static is initialised once, even with concurrent callers, so ext_main is not
  // run again.
  static const PluginModule &module = []() -> const PluginModule & {
    plugin().ext_main(nullptr);
    return plugin();
  }();
  return module;
}

const char *plugin_module_path() { return DIRSENTRY_MODULE_PATH; }

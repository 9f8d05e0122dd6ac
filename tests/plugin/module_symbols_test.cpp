// The module binds to the host by name: it leaves every host function
// undefined, names no host library, and exports its own functions only.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "elf_symbols.h"
#include "module_loader.h"

namespace {

// The DIRSENTRY_FUNCTIONS list is expanded with a macro that turns each entry into a string, so a
// function added to that list is checked here without an edit. The set is built on the first call
// and kept.
const std::set<std::string> &module_functions() {
  static const std::set<std::string> names = {
#define DIRSENTRY_NAME(name) #name,
      DIRSENTRY_FUNCTIONS(DIRSENTRY_NAME)
#undef DIRSENTRY_NAME
  };
  return names;
}

TEST(ModuleSymbols, LeavesEveryHostFunctionUndefined) {
  const DynamicSymbols symbols = read_dynamic_symbols(plugin_module_path());
  for (const char *host_fn : {"class_new",
                              "class_addmethod",
                              "class_register",
                              "gensym",
                              "object_alloc",
                              "object_free",
                              "hashtab_new",
                              "hashtab_flags",
                              "hashtab_store",
                              "hashtab_lookup",
                              "hashtab_chuckkey",
                              "hashtab_getsize",
                              "hashtab_funall",
                              "hashtab_chuck",
                              "linklist_new",
                              "linklist_append",
                              "linklist_chuckobject",
                              "linklist_getsize",
                              "linklist_funall",
                              "path_topathname",
                              "path_nameconform",
                              "path_frompathname",
                              "path_getpath",
                              "path_inpath",
                              "strncat_zero",
                              "cpost"}) {
    // A name the module no longer refers to is in neither set, so this fails for a stale entry as
    // well as for a host function linked in.
    EXPECT_TRUE(symbols.undefined.count(host_fn)) << host_fn;
    EXPECT_FALSE(symbols.defined.count(host_fn)) << host_fn;
  }
  // A substring search, so a prefix or version suffix does not hide the host: "libdshost.so.1"
  // would fail.
  for (const std::string &library : symbols.needed)
    EXPECT_EQ(library.find("dshost"), std::string::npos) << library;
}

TEST(ModuleSymbols, LinksThePlatformLayer) {
  const DynamicSymbols symbols = read_dynamic_symbols(plugin_module_path());
  bool platform = false;
  // By its versioned name, as a distribution's package provides it.
  for (const std::string &library : symbols.needed) platform |= library == DSPLATFORM_SONAME;
  EXPECT_TRUE(platform);
  // A needed library could be listed without being used; the undefined symbol shows that stream
  // creation is resolved from outside the module.
  EXPECT_TRUE(symbols.undefined.count("FSEventStreamCreate"));
}

TEST(ModuleSymbols, ExportsItsFunctionsAndNothingElse) {
  const DynamicSymbols symbols = read_dynamic_symbols(plugin_module_path());
  for (const std::string &name : module_functions())
    EXPECT_TRUE(symbols.defined.count(name)) << name;
  // The loop above checks that each listed function is defined; this one checks the other
  // direction, that each defined symbol is listed.
  for (const std::string &name : symbols.defined) {
    // The toolchain's start files can add these two entry points to a shared object, so they are
    // no part of the module's own list.
    if (name == "_init" || name == "_fini") continue;
    EXPECT_TRUE(module_functions().count(name)) << "exported by mistake: " << name;
  }
}

}  // namespace

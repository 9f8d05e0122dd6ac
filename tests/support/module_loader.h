// The dirsentry module as a host sees it: loaded with dlopen and every
// function bound by name.
#pragma once

#include <dirsentry.h>

#define DIRSENTRY_FUNCTIONS(X)          \
  X(ext_main)                           \
  X(dirsentry_initclass)                \
  X(fseventstream_initclass)            \
  X(dirsentry_registry)                 \
  X(dirsentry_copypath)                 \
  X(dirsentry_composepath)              \
  X(dirsentry_hashsym_forpath)          \
  X(dirsentry_lookupstream)             \
  X(dirsentry_findstream)               \
  X(fseventstream_filtersclones)        \
  X(fseventstream_callback)             \
  X(fseventstream_watcherlist_callback) \
  X(fseventstream_subfolder_callback)   \
  X(fseventstream_delivertrees)         \
  X(fseventstream_collectsubfolder)     \
  X(fseventstream_deliversubfolder)     \
  X(fseventstream_delivertreefolder)    \
  X(fseventstream_rescansubfolders)     \
  X(fseventstream_rescantrees)          \
  X(fseventstream_new)                  \
  X(fseventstream_free)                 \
  X(fseventstream_unregister)           \
  X(fseventstream_retire)               \
  X(fseventstream_childkey)             \
  X(fseventstream_childcount)           \
  X(fseventstream_addchild)             \
  X(fseventstream_removechild)          \
  X(dirsentry_new)                      \
  X(dirsentry_free)                     \
  X(dirsentry_setcallback)              \
  X(dirsentry_setpath)                  \
  X(dirsentry_setflagcallback)          \
  X(dirsentry_setrecursive)             \
  X(dirsentry_updatepath)               \
  X(dirsentry_detach)                   \
  X(dirsentry_appbundlepath)

struct PluginModule {
#define DIRSENTRY_MEMBER(name) decltype(&::name) name;
  DIRSENTRY_FUNCTIONS(DIRSENTRY_MEMBER)
#undef DIRSENTRY_MEMBER
};

// Loads the module once per process; aborts the test run if it cannot.
const PluginModule &plugin();
// Loads the module and runs its entry point (once per process), as a host
// does before the first instance is made.
const PluginModule &loaded_plugin();
// Where the module was built.
const char *plugin_module_path();

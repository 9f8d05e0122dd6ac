// Finding the plug-in module, loading it and starting it, as a host does.
#pragma once

#include <platform/FSEvents.h>

#include <optional>
#include <string>

#include "exit_status.h"

// The plug-in's records, as its header (dirsentry.h) lays them out.
struct dirsentry;
struct fseventstream;

namespace dirsentry_cli {

class PluginModule {
 public:
  // The platform stream that serves an attached "dirsentry" instance, or null
  // when it is attached to none or the platform could not make one.
  ConstFSEventStreamRef stream_of(void *instance) const;

 private:
  friend struct PluginLoader;
  using FindStream = void (*)(dirsentry *instance, fseventstream **out_stream);
  FindStream find_stream_ = nullptr;
};

struct PluginLoadResult {
  std::optional<PluginModule> module;
  ExitStatus status = kExitOk;  // when module is empty
  std::string error;
};

// `explicit_path` (from --plugin) wins, then $DIRSENTRY_PLUGIN, then the
// module beside this program, in the build tree or the installed layout.
// The module stays loaded for the life of the process: the classes it
// registers point into it.
PluginLoadResult load_plugin(const std::string &explicit_path);

}  // namespace dirsentry_cli

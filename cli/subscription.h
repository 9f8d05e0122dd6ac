// One "dirsentry" instance, driven through the host as any client does: made
// from the "nobox" namespace, given a callback and a folder, freed at the end.
#pragma once

#include <string>

#include "host_folder.h"
#include "plugin_module.h"

namespace dirsentry_cli {

class Subscription {
 public:
  using Callback = void (*)(void *arg, const char *path);

  Subscription() = default;
  Subscription(const Subscription &) = delete;
  Subscription &operator=(const Subscription &) = delete;
  ~Subscription();

  // Starts watching; on failure says why, and nothing is left behind.
  bool start(const PluginModule &plugin, short path_id, Callback callback, void *arg,
             std::string &error);

  // The platform stream that serves it: the one it joined stays with it
  // for as long as it is attached.
  ConstFSEventStreamRef platform_stream() const { return stream_; }

 private:
  void *instance_ = nullptr;
  ConstFSEventStreamRef stream_ = nullptr;
};

}  // namespace dirsentry_cli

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
  bool start(short path_id, Callback callback, void *arg, std::string &error);

  // The platform stream that serves it, or null when it is attached to none.
  ConstFSEventStreamRef platform_stream(const PluginModule &plugin) const {
    return plugin.stream_of(instance_);
  }

 private:
  void *instance_ = nullptr;
};

}  // namespace dirsentry_cli

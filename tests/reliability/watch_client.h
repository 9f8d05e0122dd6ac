// Subscriptions made and driven through the host as a client makes them,
// with a client value that records every path it is called with.
#pragma once

#include <host/runtime.h>

#include <functional>
#include <string>
#include <vector>

#include "plugin_module.h"

// Loads the module and registers its classes (once per process).
const PluginModule &loaded_plugin();

// The host's path id of a folder, or 0 when the host gives none.
short folder_id(const std::string &folder);

// What one client received.
struct ClientLog {
  std::vector<std::string> paths;
  // Runs inside the callback after the path is recorded.
  std::function<void(const char *path)> action;
};
void record_path(void *client, const char *path);

// A "dirsentry" instance, freed when it goes.
class Subscription {
 public:
  Subscription();
  ~Subscription();
  Subscription(const Subscription &) = delete;
  Subscription &operator=(const Subscription &) = delete;

  void setcallback(ClientLog *log);
  void setpath(short pathid, bool skipexact = false);
  // Frees the instance now.
  void free();

  dirsentry *record() const { return static_cast<dirsentry *>(object_); }
  // The stream the registry walk finds for this subscription, or null.
  fseventstream *stream() const;

 private:
  void *object_;
};

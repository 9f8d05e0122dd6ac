// Subscriptions made and driven through the host as a client makes them,
// with a client value that records every path it is called with.
#pragma once

#include <host/runtime.h>

#include <functional>
#include <string>
#include <vector>

#include "host_paths.h"
#include "module_loader.h"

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

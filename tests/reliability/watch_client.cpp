/*
 * Drives subscription objects through the host's message calls and logs the paths they report. The
 * log is registered as the client value beside record_path, which casts it back, so it must live
 * as long as callbacks can arrive.
 */
#include "watch_client.h"

#include <cstdint>

void record_path(void *client, const char *path) {
  ClientLog *log = static_cast<ClientLog *>(client);
  log->paths.emplace_back(path);
  if (log->action) log->action(path);
}

// The classes are registered before the first instance is asked for.
Subscription::Subscription()
    : object_((loaded_plugin(), object_new(gensym("nobox"), gensym("dirsentry"), 0, nullptr))) {}

Subscription::~Subscription() { free(); }

void Subscription::setcallback(ClientLog *log) {
  void *args[] = {reinterpret_cast<void *>(&record_path), log};
  object_method(object_, gensym("setcallback"), 2, args);
}

void Subscription::setpath(short pathid, bool skipexact) {
  // Arguments travel as pointers, so the short is widened to pointer size first.
  void *args[] = {reinterpret_cast<void *>(static_cast<intptr_t>(pathid)),
                  reinterpret_cast<void *>(static_cast<intptr_t>(skipexact ? 1 : 0))};
  object_method(object_, gensym("setpath"), 2, args);
}

void Subscription::free() {
  if (object_) object_free(object_);
  // Cleared so that the destructor does not free the object again after an early free().
  object_ = nullptr;
}

fseventstream *Subscription::stream() const {
  fseventstream *found = nullptr;
  if (object_) loaded_plugin().dirsentry_findstream(record(), &found);
  return found;
}

/*
 * Creates a plug-in object by name and sets it up through messages, the callback before the
 * folder. The object is held only once both messages have been accepted, and the destructor then
 * frees it.
 */
#include "subscription.h"

#include <host/runtime.h>

#include <cstdint>

namespace dirsentry_cli {

Subscription::~Subscription() {
  if (instance_ != nullptr) object_free(instance_);
}

bool Subscription::start(short path_id, Callback callback, void *arg, std::string &error) {
  static host_symbol *const name_space = gensym("nobox"), *const class_name = gensym("dirsentry"),
                            *const setcallback = gensym("setcallback"),
                            *const setpath = gensym("setpath");
  void *instance = object_new(name_space, class_name, 0, nullptr);
  if (instance == nullptr) {
    error = "the plug-in made no \"dirsentry\" instance";
    return false;
  }
  void *callback_args[] = {reinterpret_cast<void *>(callback), arg};
  void *path_args[] = {reinterpret_cast<void *>(static_cast<intptr_t>(path_id)), nullptr};
  // A refused "setcallback" skips "setpath", so no folder is set without a callback.
  if (object_method(instance, setcallback, 2, callback_args) != HOST_ERR_NONE ||
      object_method(instance, setpath, 2, path_args) != HOST_ERR_NONE) {
    object_free(instance);
    error = "the \"dirsentry\" instance does not answer \"setcallback\" and \"setpath\"";
    return false;
  }
  // Stored last: a failed start has already freed the object, and the destructor must not free it
  // again.
  instance_ = instance;
  return true;
}

}  // namespace dirsentry_cli

#include "subscription.h"

#include <host/runtime.h>

#include <cstdint>

namespace dirsentry_cli {

Subscription::~Subscription() {
  if (instance_ != nullptr) object_free(instance_);
}

bool Subscription::start(const PluginModule &plugin, const HostFolder &folder, Callback callback,
                         void *arg, std::string &error) {
  void *instance = object_new(gensym("nobox"), gensym("dirsentry"), 0, nullptr);
  if (instance == nullptr) {
    error = "the plug-in made no \"dirsentry\" instance";
    return false;
  }
  void *callback_args[] = {reinterpret_cast<void *>(callback), arg};
  void *path_args[] = {reinterpret_cast<void *>(static_cast<intptr_t>(folder.path_id)), nullptr};
  if (object_method(instance, gensym("setcallback"), 2, callback_args) != HOST_ERR_NONE ||
      object_method(instance, gensym("setpath"), 2, path_args) != HOST_ERR_NONE) {
    object_free(instance);
    error = "the \"dirsentry\" instance does not answer \"setcallback\" and \"setpath\"";
    return false;
  }
  if (plugin.stream_of(instance) == nullptr) {
    object_free(instance);
    error = "the plug-in attached it to no platform event stream";
    return false;
  }
  instance_ = instance;
  return true;
}

}  // namespace dirsentry_cli

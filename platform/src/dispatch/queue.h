// Internal: a serial queue. Its thread starts with the first item and ends
// once the last reference is gone and nothing is pending.
#pragma once

#include <platform/dispatch.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "dispatch/object.h"

struct dispatch_queue_s {
  explicit dispatch_queue_s(std::string name) : label(std::move(name)) {}

  platform::dispatch::Object object{platform::dispatch::Kind::queue};
  std::string label;

  struct Item {
    dispatch_function_t work;
    void *context;
  };
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Item> items;
  bool thread_started = false;
  bool released = false;  // no reference left: the thread frees the queue
};

namespace platform::dispatch {

void queue_retain(dispatch_queue_t queue);
void queue_release(dispatch_queue_t queue);

}  // namespace platform::dispatch

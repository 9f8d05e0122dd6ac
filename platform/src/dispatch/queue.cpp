#include "dispatch/queue.h"

#include <pthread.h>

#include <new>
#include <system_error>
#include <thread>

#include "export.h"

namespace platform::dispatch {
namespace {

// The queue whose item this thread runs, for dispatch_sync onto itself.
thread_local dispatch_queue_t t_current = nullptr;

// Each item holds a reference to its queue, so the last release comes after
// the last item (or with no item at all) and the thread frees the queue.
void serve(dispatch_queue_t queue) {
  t_current = queue;
  pthread_setname_np(pthread_self(), queue->label.substr(0, 15).c_str());
  std::unique_lock lock(queue->mutex);
  for (;;) {
    queue->wake.wait(lock, [queue] { return !queue->items.empty() || queue->released; });
    if (queue->items.empty()) break;
    const dispatch_queue_s::Item item = queue->items.front();
    queue->items.pop_front();
    lock.unlock();
    item.work(item.context);
    queue_release(queue);
    lock.lock();
  }
  lock.unlock();
  delete queue;
}

struct SyncItem {
  dispatch_function_t work;
  void *context;
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
};

void run_sync_item(void *context) {
  auto *item = static_cast<SyncItem *>(context);
  item->work(item->context);
  std::lock_guard lock(item->mutex);
  item->done = true;
  item->done_signal.notify_one();
}

}  // namespace

void queue_retain(dispatch_queue_t queue) {
  queue->object.refs.fetch_add(1, std::memory_order_relaxed);
}

void queue_release(dispatch_queue_t queue) {
  if (queue->object.refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::unique_lock lock(queue->mutex);
  if (!queue->thread_started) {
    lock.unlock();
    delete queue;
    return;
  }
  queue->released = true;
  queue->wake.notify_one();
}

}  // namespace platform::dispatch

using namespace platform::dispatch;

extern "C" PLATFORM_EXPORT dispatch_queue_t dispatch_queue_create(const char *label,
                                                                  dispatch_queue_attr_t) {
  return new (std::nothrow) dispatch_queue_s(label ? label : "");
}

extern "C" PLATFORM_EXPORT const char *dispatch_queue_get_label(dispatch_queue_t queue) {
  if (!queue) queue = t_current;
  return queue ? queue->label.c_str() : "";
}

extern "C" PLATFORM_EXPORT void dispatch_async_f(dispatch_queue_t queue, void *context,
                                                 dispatch_function_t work) {
  if (!queue || !work) return;
  queue_retain(queue);
  std::unique_lock lock(queue->mutex);
  queue->items.push_back({work, context});
  if (!queue->thread_started) {
    try {
      std::thread(serve, queue).detach();
      queue->thread_started = true;
    } catch (const std::system_error &) {
      // No thread to be had: run it here rather than lose it, and try
      // again with the next item.
      queue->items.pop_back();
      lock.unlock();
      work(context);
      queue_release(queue);
      return;
    }
  }
  queue->wake.notify_one();
}

extern "C" PLATFORM_EXPORT void dispatch_sync_f(dispatch_queue_t queue, void *context,
                                                dispatch_function_t work) {
  if (!queue || !work) return;
  if (t_current == queue) return work(context);
  SyncItem item{work, context, {}, {}, false};
  dispatch_async_f(queue, &item, run_sync_item);
  std::unique_lock lock(item.mutex);
  item.done_signal.wait(lock, [&item] { return item.done; });
}

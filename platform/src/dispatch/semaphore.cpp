/*
 * Counts permits under a mutex: a signal adds one and wakes a waiter, while a wait blocks until
 * the value is positive and then takes one. The creator holds the first reference, and the last
 * release deletes the semaphore.
 */
#include <platform/dispatch.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "dispatch/object.h"
#include "export.h"

struct dispatch_semaphore_s {
  explicit dispatch_semaphore_s(long initial) : value(initial) {}

  // Has to stay the first member: dispatch_release() reads the kind through a pointer to the
  // semaphore itself.
  platform::dispatch::Object object{platform::dispatch::Kind::semaphore};
  std::mutex mutex;
  std::condition_variable available;
  long value;
  long waiters = 0;
};

extern "C" PLATFORM_EXPORT dispatch_semaphore_t dispatch_semaphore_create(long value) {
  if (value < 0) return nullptr;
  return new (std::nothrow) dispatch_semaphore_s(value);
}

// Times are nanoseconds of the monotonic clock, which steady_clock is here.
extern "C" PLATFORM_EXPORT long dispatch_semaphore_wait(dispatch_semaphore_t dsema,
                                                        dispatch_time_t timeout) {
  if (!dsema) return -1;
  std::unique_lock lock(dsema->mutex);
  const auto ready = [dsema] { return dsema->value > 0; };
  // Counted under the mutex before blocking, so that a signal can tell whether to notify and
  // return 1.
  ++dsema->waiters;
  bool taken;
  if (timeout == DISPATCH_TIME_FOREVER) {
    dsema->available.wait(lock, ready);
    taken = true;
  } else {
    // DISPATCH_TIME_NOW becomes a deadline long past, so the wait takes a permit already there or
    // fails at once.
    const std::chrono::steady_clock::time_point deadline(std::chrono::nanoseconds(
        timeout == DISPATCH_TIME_NOW ? 0 : static_cast<int64_t>(timeout & INT64_MAX)));
    taken = dsema->available.wait_until(lock, deadline, ready);
  }
  --dsema->waiters;
  if (!taken) return -1;
  --dsema->value;
  return 0;
}

extern "C" PLATFORM_EXPORT long dispatch_semaphore_signal(dispatch_semaphore_t dsema) {
  if (!dsema) return 0;
  std::lock_guard lock(dsema->mutex);
  ++dsema->value;
  if (dsema->waiters == 0) return 0;
  dsema->available.notify_one();
  return 1;
}

namespace platform::dispatch {

void semaphore_release(dispatch_semaphore_t dsema) {
  if (dsema->object.refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete dsema;
}

}  // namespace platform::dispatch

// Retain and release for every dispatch object, and dispatch times.
#include "dispatch/object.h"

#include <platform/dispatch.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "dispatch/queue.h"
#include "export.h"

namespace platform::dispatch {

void semaphore_release(dispatch_semaphore_t dsema);

namespace {

// As for platform objects: a pointer that is no dispatch object is a bug
// that would corrupt memory if we went on.
Object *checked(dispatch_object_t object, const char *operation) {
  auto *o = static_cast<Object *>(object);
  if (o->kind == Kind::queue || o->kind == Kind::semaphore) return o;
  std::fprintf(stderr, "%s: %p is not a dispatch object (or was already freed)\n", operation,
               object);
  std::abort();
}

}  // namespace
}  // namespace platform::dispatch

using namespace platform::dispatch;

extern "C" PLATFORM_EXPORT void dispatch_retain(dispatch_object_t object) {
  if (object) checked(object, "dispatch_retain")->refs.fetch_add(1, std::memory_order_relaxed);
}

extern "C" PLATFORM_EXPORT void dispatch_release(dispatch_object_t object) {
  if (!object) return;
  if (checked(object, "dispatch_release")->kind == Kind::queue)
    queue_release(static_cast<dispatch_queue_t>(object));
  else
    semaphore_release(static_cast<dispatch_semaphore_t>(object));
}

extern "C" PLATFORM_EXPORT dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
  if (when == DISPATCH_TIME_FOREVER) return when;
  if (when == DISPATCH_TIME_NOW) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    when = static_cast<dispatch_time_t>(now.tv_sec) * NSEC_PER_SEC +
           static_cast<dispatch_time_t>(now.tv_nsec);
  }
  // Saturating, and never 0 (which means "now") nor forever by accident.
  if (delta < 0) {
    const auto back = static_cast<dispatch_time_t>(-(delta + 1)) + 1;
    return back >= when ? 1 : when - back;
  }
  const auto ahead = static_cast<dispatch_time_t>(delta);
  return ahead >= DISPATCH_TIME_FOREVER - 1 - when ? DISPATCH_TIME_FOREVER - 1 : when + ahead;
}

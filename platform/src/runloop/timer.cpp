// Run-loop timers, each on a timer descriptor of the wall clock that its
// loop waits on, so a fire date keeps to the clock it is given in.
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "export.h"
#include "loop.h"
#include "objects.h"

namespace {

using platform::cf::Type;

// Splits seconds into whole seconds and nanoseconds, cutting off what is finer: 2.75 gives 2 s and
// 750000000 ns.
timespec timespec_of(double seconds) {
  double whole;
  const double fraction = std::modf(seconds, &whole);
  return timespec{static_cast<time_t>(whole), static_cast<long>(fraction * 1e9)};
}

// Far past and far future fire dates are pulled into the range a timer
// descriptor takes; a date in the past fires at once.
void arm(cf_runloop_timer *timer, CFAbsoluteTime fire_date) {
  // Moves the date from the 2001 epoch to the Unix one: 0.5 becomes 978307200.5.
  double epoch_seconds = fire_date + kCFAbsoluteTimeIntervalSince1970;
  // An it_value of zero would disarm the timer, so the earliest date is one nanosecond after the
  // Unix epoch.
  if (!(epoch_seconds >= 1e-9)) epoch_seconds = 1e-9;  // also NaN
  if (epoch_seconds > 1e15) epoch_seconds = 1e15;
  itimerspec when{};
  when.it_value = timespec_of(epoch_seconds);
  if (timer->interval > 0) when.it_interval = timespec_of(std::fmin(timer->interval, 1e15));
  // An interval under a nanosecond, such as 5e-10, is cut to zero, which would make a repeating
  // timer fire once; one nanosecond keeps it repeating.
  if (when.it_interval.tv_sec == 0 && when.it_interval.tv_nsec == 0 && timer->interval > 0)
    when.it_interval.tv_nsec = 1;
  timerfd_settime(timer->timer_fd, TFD_TIMER_ABSTIME, &when, nullptr);
}

}  // namespace

namespace platform::cf {
namespace {

// Each loop that holds the timer keeps a reference, so none waits on the descriptor by the time it
// is closed here. The cast relies on the header being the first member.
void destroy_runloop_timer(Header *header) {
  auto *timer = reinterpret_cast<cf_runloop_timer *>(header);
  if (timer->context.release && timer->context.info) timer->context.release(timer->context.info);
  close(timer->timer_fd);
  timer->header.type = Type{};
  delete timer;
}

}  // namespace

const TypeOperations runloop_timer_operations = {"CFRunLoopTimer", destroy_runloop_timer, nullptr,
                                                 nullptr, nullptr};

}  // namespace platform::cf

// What the timer descriptor says has passed is performed in the timer's own
// modes, as the loop comes to run in one of them.
void cf_runloop_timer::Performer::descriptor_ready(std::span<const int>) {
  // The read resets the expiration count, so the descriptor is no longer readable. However many
  // intervals have passed, one signal follows: a count of 3 still gives one callout. When there is
  // nothing to read, the non-blocking read fails and nothing is signalled.
  uint64_t expirations = 0;
  if (read(owner->timer_fd, &expirations, sizeof expirations) == sizeof expirations &&
      expirations > 0)
    CFRunLoopGetCurrent()->signal(this);
}

void cf_runloop_timer::Performer::perform() {
  cf_runloop_timer *timer = owner;
  // The timer may have been invalidated between the signal and this call.
  if (!timer->valid.load()) return;
  timer->callout(timer, timer->context.info);
  // A timer that doesn't repeat is spent after its callout. Invalidating it drops the loop's
  // reference, but the loop's hold() keeps the object alive until this returns.
  if (timer->interval <= 0) CFRunLoopTimerInvalidate(timer);
}

extern "C" PLATFORM_EXPORT CFTypeID CFRunLoopTimerGetTypeID(void) {
  return platform::cf::type_id(Type::runloop_timer);
}

// Flags and order are not used, as on the desktop platform.
extern "C" PLATFORM_EXPORT CFRunLoopTimerRef CFRunLoopTimerCreate(
    CFAllocatorRef, CFAbsoluteTime fireDate, CFTimeInterval interval, CFOptionFlags, CFIndex,
    CFRunLoopTimerCallBack callout, CFRunLoopTimerContext *context) {
  if (!callout) return nullptr;
  const int fd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return nullptr;
  // A negative, infinite or NaN interval is stored as 0, which the rest of the code takes to mean
  // a single firing.
  auto *timer =
      new (std::nothrow) cf_runloop_timer{platform::cf::make_header(Type::runloop_timer),
                                          callout,
                                          context ? *context : CFRunLoopTimerContext{},
                                          std::isfinite(interval) && interval > 0 ? interval : 0.0,
                                          fd,
                                          {},
                                          {},
                                          {true}};
  if (!timer) {
    close(fd);
    return nullptr;
  }
  // Must be set before the timer is added to a loop, since hold() and both callbacks go through
  // it.
  timer->performer.owner = timer;
  // What retain returns replaces info, so the callout and the final release both get that pointer.
  // It runs after the allocation, so the failure path above has nothing to release.
  if (timer->context.retain && timer->context.info)
    timer->context.info = const_cast<void *>(timer->context.retain(timer->context.info));
  arm(timer, fireDate);
  return timer;
}

// A timer serves one loop.
extern "C" PLATFORM_EXPORT void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer,
                                                  CFStringRef mode) {
  if (!rl || !timer || !mode || !timer->valid.load()) return;
  const auto loops = timer->placements.loops();
  // The same loop passes, so a timer can be added there in further modes.
  if (!loops.empty() && loops.front() != rl) return;
  platform::place(timer, timer->placements, timer->performer, rl, mode, timer->timer_fd);
}

extern "C" PLATFORM_EXPORT void CFRunLoopRemoveTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer,
                                                     CFStringRef mode) {
  if (!rl || !timer || !mode) return;
  // The timer stays valid and armed, and can be added again; only invalidation ends it.
  platform::unplace(timer, timer->placements, timer->performer, rl, mode, timer->timer_fd);
}

extern "C" PLATFORM_EXPORT void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer) {
  // The exchange lets one caller through, so repeated or concurrent calls tear down once.
  if (!timer || !timer->valid.exchange(false)) return;
  // Unplacing drops the loop's reference, perhaps the last one, while the descriptor is still
  // needed below.
  CFRetain(timer);
  platform::unplace(timer, timer->placements, timer->performer, nullptr, nullptr, timer->timer_fd);
  // An all-zero setting disarms the descriptor.
  itimerspec off{};
  timerfd_settime(timer->timer_fd, 0, &off, nullptr);
  CFRelease(timer);
}

extern "C" PLATFORM_EXPORT Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer) {
  return timer && timer->valid.load();
}

// 0 when it will not fire again.
extern "C" PLATFORM_EXPORT CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer) {
  // The kernel reports the time left, not the date, even for a timer set with an absolute one.
  // With 2.5 s left at time 100, the result is 102.5. All zeros mean disarmed, as after a single
  // firing.
  itimerspec left{};
  if (!timer || !timer->valid.load() || timerfd_gettime(timer->timer_fd, &left) != 0) return 0;
  if (left.it_value.tv_sec == 0 && left.it_value.tv_nsec == 0) return 0;
  return CFAbsoluteTimeGetCurrent() + static_cast<double>(left.it_value.tv_sec) +
         static_cast<double>(left.it_value.tv_nsec) / 1e9;
}

extern "C" PLATFORM_EXPORT void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer,
                                                              CFAbsoluteTime fireDate) {
  // The interval is kept, so a repeating timer goes on from the new date.
  if (timer && timer->valid.load()) arm(timer, fireDate);
}

extern "C" PLATFORM_EXPORT CFTimeInterval CFRunLoopTimerGetInterval(CFRunLoopTimerRef timer) {
  return timer ? timer->interval : 0;
}

extern "C" PLATFORM_EXPORT CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The inverse of the shift in arm(): 978307201 s and 500000000 ns give 1.5.
  return static_cast<double>(now.tv_sec) - kCFAbsoluteTimeIntervalSince1970 +
         static_cast<double>(now.tv_nsec) / 1e9;
}

// Run loops: one per thread, made on first use and freed when the thread
// ends. The main loop is the loop of the thread that loaded this library,
// and lasts as long as the process.
#include <atomic>
#include <memory>

#include "cf/string.h"
#include "export.h"
#include "loop.h"
#include "source.h"

namespace {

constinit const cf_string s_default_mode =
    platform::cf::constant_string(platform::kDefaultModeName);
constinit const cf_string s_common_modes =
    platform::cf::constant_string(platform::kCommonModesName);

std::atomic<cf_runloop *> s_main{nullptr};

// Owns the calling thread's loop. The main loop is kept for the life of the
// process instead: other threads may still signal it while the process
// exits, which is when the main thread's loop would otherwise go.
struct ThreadLoop {
  std::unique_ptr<cf_runloop> loop;
  ~ThreadLoop() {
    if (loop.get() == s_main.load()) (void)loop.release();
  }
};

cf_runloop *current_loop() {
  thread_local ThreadLoop holder;
  if (!holder.loop) holder.loop = cf_runloop::create();  // retried if it failed before
  return holder.loop.get();
}

// Claims the main role for the loading thread.
__attribute__((constructor)) void adopt_loading_thread() { CFRunLoopGetMain(); }

}  // namespace

extern "C" PLATFORM_EXPORT const CFStringRef kCFRunLoopDefaultMode = &s_default_mode;
extern "C" PLATFORM_EXPORT const CFStringRef kCFRunLoopCommonModes = &s_common_modes;

extern "C" PLATFORM_EXPORT CFTypeID CFRunLoopGetTypeID(void) {
  return platform::cf::type_id(platform::cf::Type::runloop);
}

// Null only when the thread's loop cannot be made (no descriptors left); the
// other run-loop calls accept null and do nothing.
extern "C" PLATFORM_EXPORT CFRunLoopRef CFRunLoopGetCurrent(void) { return current_loop(); }

// Only when the loading thread could not make its loop does a later caller
// become main.
extern "C" PLATFORM_EXPORT CFRunLoopRef CFRunLoopGetMain(void) {
  cf_runloop *main = s_main.load();
  if (main) return main;
  cf_runloop *mine = current_loop();
  if (!mine) return nullptr;
  cf_runloop *expected = nullptr;
  return s_main.compare_exchange_strong(expected, mine) ? mine : expected;
}

extern "C" PLATFORM_EXPORT CFRunLoopRunResult CFRunLoopRunInMode(CFStringRef mode,
                                                                 CFTimeInterval seconds,
                                                                 Boolean returnAfterSourceHandled) {
  cf_runloop *loop = current_loop();
  if (!loop || !mode) return kCFRunLoopRunFinished;
  return loop->run(platform::cf::view(mode), seconds, returnAfterSourceHandled != 0);
}

extern "C" PLATFORM_EXPORT void CFRunLoopRun(void) {
  for (;;) {
    const CFRunLoopRunResult result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0e10, false);
    if (result == kCFRunLoopRunStopped || result == kCFRunLoopRunFinished) return;
  }
}

extern "C" PLATFORM_EXPORT void CFRunLoopStop(CFRunLoopRef rl) {
  if (rl) rl->stop();
}

extern "C" PLATFORM_EXPORT void CFRunLoopWakeUp(CFRunLoopRef rl) {
  if (rl) rl->wake();
}

namespace platform {

void runloop_add_source(CFRunLoopRef loop, RunLoopSource *source, CFStringRef mode) {
  if (loop && source && mode) loop->add_source(source, cf::view(mode));
}

void runloop_remove_source(CFRunLoopRef loop, RunLoopSource *source) {
  if (loop && source) loop->remove_source(source);
}

void runloop_detach_source(CFRunLoopRef loop, RunLoopSource *source) {
  if (loop && source) loop->remove_source(source, false);
}

void runloop_signal(CFRunLoopRef loop, RunLoopSource *source) {
  if (loop && source) loop->signal(source);
}

bool runloop_add_descriptor(CFRunLoopRef loop, RunLoopSource *source, int fd) {
  return loop && source && loop->add_descriptor(source, fd);
}

void runloop_remove_descriptor(CFRunLoopRef loop, int fd) {
  if (loop) loop->remove_descriptor(fd);
}

}  // namespace platform

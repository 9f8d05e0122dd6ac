// Diagnostic lines. Delivery holds a lock, so lines from several threads
// arrive one at a time and a handler is never called after it was replaced;
// the lock is recursive so that a handler may post in turn.
#include <host/runtime.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "export.h"

namespace {

struct PostTarget {
  std::recursive_mutex mutex;
  host_post_fn fn = nullptr;
  void *ctx = nullptr;
};

PostTarget &post_target() {
  static PostTarget *const target = new PostTarget;
  return *target;
}

void write_all(std::string_view rest) {
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

extern "C" HOST_EXPORT void host_set_post_handler(host_post_fn fn, void *ctx) {
  PostTarget &target = post_target();
  std::lock_guard lock(target.mutex);
  target.fn = fn;
  target.ctx = fn ? ctx : nullptr;
}

extern "C" HOST_EXPORT void cpost(const char *fmt, ...) {
  if (!fmt) return;
  std::va_list args;
  va_start(args, fmt);
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string line;
  try {
    const std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 0;
    line.reserve(size + 1);  // room for the newline written to standard error
    line.resize(size);
  } catch (const std::bad_alloc &) {
    line.clear();  // out of memory: the line is lost, the caller is not
  }
  if (!line.empty()) std::vsnprintf(line.data(), line.size() + 1, fmt, again);
  va_end(again);
  // A line is the same whether or not its text ends with the newline.
  if (!line.empty() && line.back() == '\n') line.pop_back();

  PostTarget &target = post_target();
  std::lock_guard lock(target.mutex);
  if (target.fn) {
    target.fn(target.ctx, line.c_str());
  } else {
    line.push_back('\n');
    write_all(line);
  }
}

/*
 * Keeps two running totals for each thread, allocation calls and bytes asked for, that only grow,
 * so a caller reads one before and after some work and compares. In a plain build, replacements
 * for malloc, calloc, realloc and operator new add to the totals and forward to the C library. In
 * a sanitizer build, a hook feeds the same totals instead. Frees change nothing.
 */
#include "alloc_counter.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
// Initial-exec TLS in the executable: reading it never allocates.
thread_local long t_allocations;
thread_local long t_bytes;
}  // namespace

long thread_heap_allocations() { return t_allocations; }
long thread_heap_bytes() { return t_bytes; }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DIRSENTRY_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DIRSENTRY_SANITIZER_ALLOCATOR 1
#endif
#endif

#ifdef DIRSENTRY_SANITIZER_ALLOCATOR
// The sanitizer owns malloc and operator new; it reports both through hooks.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *));
namespace {
void on_malloc(const volatile void *, size_t size) {
  ++t_allocations;
  t_bytes += static_cast<long>(size);
}
void on_free(const volatile void *) {}
// The hooks go in while this constant is initialized, so allocations made before that are not
// counted.
[[maybe_unused]] const int s_hooks_installed =
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace
#else
// The C library's own entry points, which these wrappers forward to.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace {
void count(size_t size) {
  ++t_allocations;
  t_bytes += static_cast<long>(size);
}
}  // namespace

extern "C" void *malloc(size_t size) {
  count(size);
  return __libc_malloc(size);
}
extern "C" void *calloc(size_t n, size_t size) {
  count(n * size);
  return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t size) {
  // Counts the whole new size, not the growth: going from 16 to 32 bytes adds 32.
  count(size);
  return __libc_realloc(p, size);
}

void *operator new(size_t size) {
  count(size);
  // Calls __libc_malloc, not malloc, so that one new is counted once.
  if (void *p = __libc_malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void *operator new[](size_t size) { return operator new(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
#endif

/*
 * Replaces the plain, array and nothrow forms of global operator new so that a thread-local count
 * rises with every call, while the memory itself comes from malloc and goes back through free.
 */
#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {

thread_local long t_allocations = 0;

void *counted_allocation(std::size_t size) {
  ++t_allocations;
  // A zero size becomes one byte because malloc(0) may return null, which would be taken for
  // exhaustion here.
  if (void *block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}

}  // namespace

long allocations_on_this_thread() { return t_allocations; }

void *operator new(std::size_t size) { return counted_allocation(size); }
void *operator new[](std::size_t size) { return counted_allocation(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  ++t_allocations;
  return std::malloc(size ? size : 1);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  ++t_allocations;
  return std::malloc(size ? size : 1);
}
void operator delete(void *block) noexcept { std::free(block); }
void operator delete[](void *block) noexcept { std::free(block); }
void operator delete(void *block, std::size_t) noexcept { std::free(block); }
void operator delete[](void *block, std::size_t) noexcept { std::free(block); }

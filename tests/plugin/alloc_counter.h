// Counts heap allocations (malloc and its companions, and operator new) made
// by the calling thread, so that a test can prove a code path allocates none.
#pragma once

long thread_heap_allocations();
// Bytes asked for by those allocations.
long thread_heap_bytes();

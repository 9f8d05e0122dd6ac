// Counts the global operator new calls of the calling thread, to prove that
// a call allocates nothing.
#pragma once

long allocations_on_this_thread();

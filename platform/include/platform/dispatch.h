/* Dispatch queues, as far as event-stream clients use them: serial queues
 * that run work in order on a thread of their own, semaphores, and times.
 * The block forms need a compiler with blocks (clang -fblocks, and the blocks
 * runtime linked); the _f forms work with any C or C++ compiler. */
#ifndef PLATFORM_DISPATCH_H
#define PLATFORM_DISPATCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dispatch_queue_s *dispatch_queue_t;
typedef struct dispatch_queue_attr_s *dispatch_queue_attr_t;
typedef struct dispatch_semaphore_s *dispatch_semaphore_t;
/* Any dispatch object, for retain and release. */
typedef void *dispatch_object_t;
typedef uint64_t dispatch_time_t;
typedef void (*dispatch_function_t)(void *context);

/* Every queue made here is serial. */
#define DISPATCH_QUEUE_SERIAL ((dispatch_queue_attr_t)0)
#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)
#define NSEC_PER_SEC 1000000000ull
#define NSEC_PER_MSEC 1000000ull
#define NSEC_PER_USEC 1000ull
#define USEC_PER_SEC 1000000ull

/* Null when no thread or memory can be had. The label is copied (null: ""). */
dispatch_queue_t dispatch_queue_create(const char *label, dispatch_queue_attr_t attr);
const char *dispatch_queue_get_label(dispatch_queue_t queue);
/* Runs `work(context)` on the queue's thread after everything before it. A
 * pending item keeps its queue alive. */
void dispatch_async_f(dispatch_queue_t queue, void *context, dispatch_function_t work);
/* Waits until `work(context)` has run on the queue after everything before
 * it. Called from work running on that same queue, it runs `work` at once
 * (where the desktop platform would wait forever). */
void dispatch_sync_f(dispatch_queue_t queue, void *context, dispatch_function_t work);

#ifdef __BLOCKS__
typedef void (^dispatch_block_t)(void);
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block);
#endif

/* Null is ignored. A queue released for the last time runs what is pending,
 * then goes; so does its thread. */
void dispatch_retain(dispatch_object_t object);
void dispatch_release(dispatch_object_t object);

/* Null for a negative value. */
dispatch_semaphore_t dispatch_semaphore_create(long value);
/* 0 once the count could be taken, non-zero when `timeout` passed first. */
long dispatch_semaphore_wait(dispatch_semaphore_t dsema, dispatch_time_t timeout);
/* Non-zero when it woke a waiting thread. */
long dispatch_semaphore_signal(dispatch_semaphore_t dsema);

/* `when` (DISPATCH_TIME_NOW: now) plus `delta` nanoseconds, on the monotonic
 * clock; DISPATCH_TIME_FOREVER stays forever. */
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);

#ifdef __cplusplus
}
#endif

#endif

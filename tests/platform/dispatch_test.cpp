// Serial dispatch queues, semaphores and times, through the _f forms (the
// block forms are run by the examples, built with clang's blocks).
#include <gtest/gtest.h>
#include <platform/dispatch.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// What the items of one test share. The vectors are filled under the mutex, so that a queue which
// wrongly ran two items at once would be reported by the flag and not corrupt them.
struct Log {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::atomic<int> running{0};
  bool overlapped = false;
};

struct Item {
  Log *log;
  int n;
};

void record(void *context) {
  auto *item = static_cast<Item *>(context);
  // fetch_add returns the count before the addition: anything but 0 means another item is still
  // between here and the matching fetch_sub. The sleep below widens that window.
  if (item->log->running.fetch_add(1) != 0) item->log->overlapped = true;
  std::this_thread::sleep_for(std::chrono::microseconds(50));
  {
    std::lock_guard lock(item->log->mutex);
    item->log->order.push_back(item->n);
    item->log->threads.push_back(std::this_thread::get_id());
  }
  item->log->running.fetch_sub(1);
}

TEST(DispatchQueue, RunsItemsOneAtATimeInOrderOffTheCallersThread) {
  dispatch_queue_t queue = dispatch_queue_create("test.serial", DISPATCH_QUEUE_SERIAL);
  ASSERT_NE(queue, nullptr);
  EXPECT_STREQ(dispatch_queue_get_label(queue), "test.serial");
  Log log;
  std::vector<Item> items;
  // All items are in place before the first address is taken, since a growing vector would move
  // them away from the pointers the queue holds.
  for (int i = 0; i < 200; ++i) items.push_back({&log, i});
  // From several threads at once: each thread's items keep their order.
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      // Each sender takes every fourth number: sender 1 sends 1, 5, 9 and so on up to 197.
      for (int i = t; i < 200; i += 4) dispatch_async_f(queue, &items[i], record);
    });
  for (std::thread &s : senders) s.join();
  Item last{&log, 1000};
  dispatch_sync_f(queue, &last, record);  // returns once everything before it has run
  ASSERT_EQ(log.order.size(), 201u);
  EXPECT_EQ(log.order.back(), 1000);
  EXPECT_FALSE(log.overlapped);
  // How the senders interleave is left open. The remainder by 4 tells who sent an item, and only
  // the numbers of one sender must rise.
  for (int t = 0; t < 4; ++t) {
    int previous = -1;
    for (int n : log.order)
      if (n < 200 && n % 4 == t) {
        EXPECT_GT(n, previous);
        previous = n;
      }
  }
  // The item sent with dispatch_sync_f is among these, so it too must run away from the waiting
  // thread.
  for (std::thread::id id : log.threads) EXPECT_NE(id, std::this_thread::get_id());
  dispatch_release(queue);
}

TEST(DispatchQueue, SyncOntoItsOwnQueueRunsAtOnceAndReleaseRunsWhatIsPending) {
  dispatch_queue_t queue = dispatch_queue_create(nullptr, DISPATCH_QUEUE_SERIAL);
  EXPECT_STREQ(dispatch_queue_get_label(queue), "");
  struct Nested {
    dispatch_queue_t queue;
    bool inner_ran = false;
    std::string label;
  } nested{queue, false, {}};
  dispatch_sync_f(queue, &nested, [](void *context) {
    auto *n = static_cast<Nested *>(context);
    n->label = dispatch_queue_get_label(nullptr);
    // The outer item occupies the serial queue, so an inner one that waited its turn would never
    // get it; it has to run at once.
    dispatch_sync_f(n->queue, &n->inner_ran, [](void *flag) { *static_cast<bool *>(flag) = true; });
  });
  EXPECT_TRUE(nested.inner_ran);
  // Items still pending at the last release run; the semaphore says when.
  dispatch_semaphore_t done = dispatch_semaphore_create(0);
  std::atomic<int> ran{0};
  struct Slow {
    std::atomic<int> *ran;
    dispatch_semaphore_t done;
  } slow{&ran, done};
  for (int i = 0; i < 10; ++i)
    dispatch_async_f(queue, &slow, [](void *context) {
      auto *s = static_cast<Slow *>(context);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The tenth item sees 9 and signals, so the wait below ends only when all ten have counted
      // themselves.
      if (s->ran->fetch_add(1) == 9) dispatch_semaphore_signal(s->done);
    });
  dispatch_release(queue);
  // The limit turns a lost item into a failure instead of a hang.
  EXPECT_EQ(dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, 30 * NSEC_PER_SEC)), 0);
  EXPECT_EQ(ran.load(), 10);
  dispatch_release(done);
  // A queue released inside its own item goes once the item returns.
  dispatch_queue_t self_releasing = dispatch_queue_create("self", DISPATCH_QUEUE_SERIAL);
  dispatch_async_f(self_releasing, self_releasing,
                   [](void *q) { dispatch_release(static_cast<dispatch_queue_t>(q)); });
  // record would dereference its null context, so getting past these calls shows that a null queue
  // runs nothing.
  dispatch_async_f(nullptr, nullptr, record);
  dispatch_sync_f(nullptr, nullptr, record);
  dispatch_retain(nullptr);
  dispatch_release(nullptr);
}

TEST(DispatchSemaphore, CountsWaitsWithTimeoutsAndSaysWhomItWoke) {
  EXPECT_EQ(dispatch_semaphore_create(-1), nullptr);
  dispatch_semaphore_t sem = dispatch_semaphore_create(2);
  EXPECT_EQ(dispatch_semaphore_wait(sem, DISPATCH_TIME_NOW), 0);
  EXPECT_EQ(dispatch_semaphore_wait(sem, DISPATCH_TIME_FOREVER), 0);
  // The count of 2 was used up by the two waits above, so this one times out at once.
  EXPECT_NE(dispatch_semaphore_wait(sem, DISPATCH_TIME_NOW), 0);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_NE(dispatch_semaphore_wait(sem, dispatch_time(DISPATCH_TIME_NOW, 20 * NSEC_PER_MSEC)), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(20));
  EXPECT_EQ(dispatch_semaphore_signal(sem), 0);  // nobody waiting
  // Takes back the count the signal left, so that the waiters below start from zero and have to
  // sleep.
  EXPECT_EQ(dispatch_semaphore_wait(sem, DISPATCH_TIME_NOW), 0);
  // A waiter found asleep is woken and counted; one not asleep yet takes
  // the count without sleeping, so try until one was asleep.
  long woke = 0;
  for (int attempt = 0; attempt < 20 && !woke; ++attempt) {
    std::thread waiter([&] { EXPECT_EQ(dispatch_semaphore_wait(sem, DISPATCH_TIME_FOREVER), 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    woke = dispatch_semaphore_signal(sem);
    // Woken or not, the waiter uses up this round's signal, so the count is zero again for the
    // next attempt.
    waiter.join();
  }
  EXPECT_NE(woke, 0);
  dispatch_retain(sem);
  dispatch_release(sem);
  // One release answers the retain, the other the create.
  dispatch_release(sem);
}

TEST(DispatchTime, AddsToNowOrAGivenTimeAndSaturates) {
  const dispatch_time_t now = dispatch_time(DISPATCH_TIME_NOW, 0);
  EXPECT_GT(now, 0u);
  EXPECT_GE(dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC), now + NSEC_PER_SEC);
  EXPECT_EQ(dispatch_time(1000, 500), 1500u);
  EXPECT_EQ(dispatch_time(1000, -400), 600u);
  // 1000 - 5000 would fall below zero. The result stops at 1, as 0 is DISPATCH_TIME_NOW and would
  // change the meaning.
  EXPECT_EQ(dispatch_time(1000, -5000), 1u);
  EXPECT_EQ(dispatch_time(1000, INT64_MIN), 1u);
  EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER, -5), DISPATCH_TIME_FOREVER);
  // A sum that is too large stops one short of DISPATCH_TIME_FOREVER, so a finite time never turns
  // into an endless wait.
  EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER - 10, INT64_MAX), DISPATCH_TIME_FOREVER - 1);
}

}  // namespace

// Soak: many cycles of making and freeing subscriptions and streams, and a
// great many events through one stream, with the process's descriptors and
// resident memory flat. SOAK_CYCLES, SOAK_EVENTS and SOAK_WRITES set the
// sizes (the defaults are CI's; see docs/reliability.md for the long run).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <platform/control.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "process_figures.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "watch_client.h"

namespace {

// Resident memory may grow this much between the end of warm-up and the end
// of a run: allocator caches, not per-cycle growth. AddressSanitizer keeps
// freed memory in quarantine, so there only the counts are compared.
constexpr long kResidentSlackKib = 4096;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentComparable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentComparable = false;
#else
constexpr bool kResidentComparable = true;
#endif
#else
constexpr bool kResidentComparable = true;
#endif

long from_env(const char *name, long fallback) {
  const char *text = std::getenv(name);
  return text && *text ? std::strtol(text, nullptr, 0) : fallback;
}

struct Figures {
  long descriptors, resident_kib, streams;
  host_stats host;
};

Figures take_figures() {
  Figures f{settled_descriptors(), resident_kib(), platform_live_stream_count(), {}};
  host_get_stats(&f.host);
  return f;
}

void expect_flat(const char *what, const Figures &warm, const Figures &end) {
  std::printf(
      "[soak] %s: descriptors %ld -> %ld, resident %ld -> %ld KiB, live streams %ld -> "
      "%ld, host objects %ld -> %ld, lists %ld -> %ld, tables %ld -> %ld\n",
      what, warm.descriptors, end.descriptors, warm.resident_kib, end.resident_kib, warm.streams,
      end.streams, warm.host.objects_live, end.host.objects_live, warm.host.lists_live,
      end.host.lists_live, warm.host.tables_live, end.host.tables_live);
  EXPECT_EQ(end.descriptors, warm.descriptors) << descriptor_kinds();
  EXPECT_EQ(end.streams, warm.streams);
  EXPECT_EQ(end.host.objects_live, warm.host.objects_live);
  EXPECT_EQ(end.host.lists_live, warm.host.lists_live);
  EXPECT_EQ(end.host.tables_live, warm.host.tables_live);
  if (kResidentComparable) {
    EXPECT_LT(end.resident_kib - warm.resident_kib, kResidentSlackKib);
  }
}

class SoakTest : public ::testing::Test {
 protected:
  void SetUp() override { loaded_plugin(); }
  TempDir tree;
};

TEST_F(SoakTest, MakingAndFreeingSubscriptionsAndStreamsHoldsNothing) {
  const long cycles = from_env("SOAK_CYCLES", 5000);
  const short a = folder_id(tree.make_folder("a")), ab = folder_id(tree.make_folder("a/b")),
              c = folder_id(tree.make_folder("c"));
  ClientLog log;
  Figures warm{};
  long peak = 0;
  for (long i = 0; i < cycles; ++i) {
    if (i == cycles / 10) warm = take_figures();
    // Two streams, one joined; freed in an order that varies, so that the
    // last child of a stream is sometimes the joined one.
    auto top = std::make_unique<Subscription>();
    auto inner = std::make_unique<Subscription>();
    Subscription other;
    for (Subscription *s : {top.get(), inner.get(), &other}) s->setcallback(&log);
    top->setpath(a);
    inner->setpath(ab);
    other.setpath(c);
    ASSERT_EQ(inner->stream(), top->stream());
    // A stream that could not start (no descriptors left) would watch nothing.
    for (Subscription *s : {top.get(), &other})
      ASSERT_NE(platform_stream_backend(s->stream()->stream), nullptr) << "cycle " << i;
    if (i % 2) std::swap(top, inner);
    top.reset();
    inner.reset();
    if (i % 64 == 0) {
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
      peak = std::max(peak, open_descriptors());
    }
  }
  expect_flat("subscription cycles", warm, take_figures());
  // Closing is handed to a background thread; its backlog must stay small,
  // or quick churn runs a process with the usual limit of 1024 out of them.
  EXPECT_LT(peak, 200);
  std::printf("[soak] %ld cycles, %ld streams made and freed; at most %ld descriptors open\n",
              cycles, 2 * cycles, peak);
}

// Subscriptions on the folders f0.. of a tree, all through the stream of a
// subscription on the tree's top, counting what reaches them.
class OneStreamSoak : public SoakTest {
 protected:
  static constexpr int kFolders = 64;

  void subscribe_all() {
    top.setcallback(&top_log);
    top.setpath(folder_id(tree.path()));
    for (int i = 0; i < kFolders; ++i) {
      folders.push_back(tree.make_folder("f" + std::to_string(i)) + "/");
      ClientLog &log = logs.emplace_back();
      log.action = [this, i](const char *path) {
        ++delivered;
        ++per_folder[i];
        if (folders[i] != path) ++misrouted;
        logs[i].paths.clear();  // counted, not kept
      };
      subs.push_back(std::make_unique<Subscription>());
      subs.back()->setcallback(&log);
      subs.back()->setpath(folder_id(folders.back()));
      ASSERT_EQ(subs.back()->stream(), top.stream());
    }
    ASSERT_NE(top.stream(), nullptr);
  }

  ClientLog top_log;
  Subscription top;
  std::vector<std::string> folders;
  std::deque<ClientLog> logs;
  std::vector<std::unique_ptr<Subscription>> subs;
  long delivered = 0, misrouted = 0;
  long per_folder[kFolders] = {};
};

// Events handed to the real stream's dispatch: each reaches exactly the
// subscription of its folder.
TEST_F(OneStreamSoak, DispatchedEventsAreAllDeliveredAndHoldNothing) {
  const long events = from_env("SOAK_EVENTS", 200000);
  constexpr std::size_t kBatch = 1000;
  subscribe_all();
  std::vector<const void *> paths;
  for (const std::string &f : folders)
    paths.push_back(
        CFStringCreateWithCString(kCFAllocatorDefault, f.c_str(), kCFStringEncodingUTF8));
  fseventstream *stream = top.stream();
  std::vector<const void *> batch(kBatch);
  std::vector<FSEventStreamEventFlags> flags(kBatch, kFSEventStreamEventFlagItemModified);
  std::vector<FSEventStreamEventId> ids(kBatch, 1);
  Figures warm{};
  for (long sent = 0; sent < events;) {
    if (sent >= events / 10 && warm.descriptors == 0) warm = take_figures();
    const std::size_t n = std::min<std::size_t>(kBatch, events - sent);
    for (std::size_t i = 0; i < n; ++i) batch[i] = paths[(sent + i) % kFolders];
    CFArrayRef array =
        CFArrayCreate(kCFAllocatorDefault, batch.data(), static_cast<CFIndex>(n), nullptr);
    loaded_plugin().fseventstream_callback(stream->stream, stream, n,
                                           const_cast<void *>(static_cast<const void *>(array)),
                                           flags.data(), ids.data());
    CFRelease(array);
    sent += static_cast<long>(n);
  }
  const Figures end = take_figures();
  for (const void *p : paths) CFRelease(p);
  EXPECT_EQ(delivered, events);
  EXPECT_EQ(misrouted, 0);
  EXPECT_TRUE(top_log.paths.empty());
  expect_flat("dispatched events", warm, end);
  std::printf("[soak] %ld events dispatched through one stream to %d subscriptions\n", events,
              kFolders);
}

// Writes in the watched folders: the kernel's events pass through the
// platform stream to the plug-in; every folder written to is notified.
TEST_F(OneStreamSoak, KernelEventsThroughOneStreamReachEveryFolderAndHoldNothing) {
  const long writes = from_env("SOAK_WRITES", 200000);
  subscribe_all();
  ASSERT_TRUE(run_until([&] { return platform_stream_is_ready(top.stream()->stream) != 0; }));
  run_until_quiet([&] { return delivered; });
  delivered = 0;
  std::fill(std::begin(per_folder), std::end(per_folder), 0);
  std::vector<int> files;
  for (const std::string &f : folders) {
    files.push_back(open((f + "data").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_GE(files.back(), 0);
  }
  Figures warm{};
  for (long i = 0; i < writes; ++i) {
    if (i == writes / 10) warm = take_figures();
    ASSERT_EQ(pwrite(files[i % kFolders], "x", 1, i / kFolders % 4096), 1);
    if (i % 500 == 499) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
  }
  ASSERT_TRUE(run_until_quiet([&] { return delivered; }, 1.0, 120));
  const Figures end = take_figures();
  for (int fd : files) close(fd);
  for (int i = 0; i < kFolders; ++i) EXPECT_GT(per_folder[i], 0) << folders[i];
  EXPECT_EQ(misrouted, 0);
  expect_flat("kernel events", warm, end);
  std::printf("[soak] %ld writes in %d folders through one stream: %ld notifications\n", writes,
              kFolders, delivered);
}

}  // namespace

// No file-level change is lost in a storm: several writer threads remove
// deep and wide trees at once, move trees in, out and within, make deep
// folders and write at once, race creations against deletions and save
// atomically, while one file-level stream watches; every change each writer
// made is then looked for among what the stream delivered, by kind, or
// under a rescan. ctest runs it once per backend (DIRSENTRY_BACKEND).
// STORM_SEED and STORM_COUNT (storms per writer) select the run.
#include <gtest/gtest.h>
#include <platform/control.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storm_model.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

constexpr int kWriters = 4;
constexpr std::size_t kUntoldTrees = 2;

unsigned long from_env(const char *name, unsigned long fallback) {
  const char *text = std::getenv(name);
  return text && *text ? std::strtoul(text, nullptr, 0) : fallback;
}

void record(ConstFSEventStreamRef, void *info, size_t count, void *paths,
            const FSEventStreamEventFlags flags[], const FSEventStreamEventId[]) {
  auto *log = static_cast<DeliveredLog *>(info);
  for (size_t i = 0; i < count; ++i) log->add(static_cast<char **>(paths)[i], flags[i]);
}

class FileStream {
 public:
  FileStream(const std::string &root, DeliveredLog &log) {
    const char *path = root.c_str();
    CFStringRef text = CFStringCreateWithCString(nullptr, path, kCFStringEncodingUTF8);
    const void *values[] = {text};
    CFArrayRef paths = CFArrayCreate(nullptr, values, 1, nullptr);
    FSEventStreamContext context = {0, &log, nullptr, nullptr, nullptr};
    stream_ = FSEventStreamCreate(nullptr, record, &context, paths, kFSEventStreamEventIdSinceNow,
                                  0.02, kFSEventStreamCreateFlagFileEvents);
    CFRelease(paths);
    CFRelease(text);
    if (!stream_) return;
    FSEventStreamScheduleWithRunLoop(stream_, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    started_ = FSEventStreamStart(stream_);
  }
  ~FileStream() {
    if (!stream_) return;
    FSEventStreamStop(stream_);
    FSEventStreamInvalidate(stream_);
    FSEventStreamRelease(stream_);
  }
  FileStream(const FileStream &) = delete;
  FileStream &operator=(const FileStream &) = delete;
  FSEventStreamRef get() const { return stream_; }
  bool started() const { return started_; }

 private:
  FSEventStreamRef stream_ = nullptr;
  bool started_ = false;
};

TEST(FileStormOracle, EveryChangeIsDeliveredWithItsKindOrUnderARescan) {
  const unsigned long seed = from_env("STORM_SEED", 20261225);
  const unsigned long count = from_env("STORM_COUNT", 5);
  SCOPED_TRACE(testing::Message() << "reproduce with STORM_SEED=" << seed
                                  << " STORM_COUNT=" << count);
  TempDir top;
  const std::string tree = top.make_folder("tree");
  const std::string outside = top.make_folder("outside");
  std::vector<std::unique_ptr<StormWriter>> writers;
  DeliveredLog log;
  for (int w = 0; w < kWriters; ++w) {
    const std::string name = "w" + std::to_string(w);
    ASSERT_EQ(0, mkdir((tree + "/" + name).c_str(), 0755));
    ASSERT_EQ(0, mkdir((outside + "/" + name).c_str(), 0755));
    writers.push_back(std::make_unique<StormWriter>(tree + "/" + name, outside + "/" + name,
                                                    seed * kWriters + w, log));
    std::string error;
    ASSERT_TRUE(writers.back()->prepare(kUntoldTrees, error)) << error;
  }
  // Folders changed in the clock tick the stream starts in count as changed
  // during its crawl; the storms want a quiet start, and what it said is not
  // part of the run.
  usleep(30000);
  FileStream stream(tree, log);
  ASSERT_TRUE(stream.started());
  ASSERT_TRUE(run_until([&] { return platform_stream_is_ready(stream.get()); }, 30));
  run_for(0.1);
  log.clear();

  std::atomic<int> running{kWriters};
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (unsigned long i = 0; i < count && errors[w].empty(); ++i) writers[w]->storm(errors[w]);
      --running;
    });
  // The writers wait for what the stream delivers, so the loop runs meanwhile.
  run_until([&] { return running == 0; }, 600);
  for (std::thread &t : threads) t.join();
  for (const std::string &error : errors) ASSERT_TRUE(error.empty()) << error;
  ASSERT_TRUE(run_until_quiet([&] { return log.events(); }, 1.0, 120));

  std::size_t expected = 0, named = 0, rescanned = 0, storms = 0;
  std::vector<std::string> lost;
  for (const auto &writer : writers) {
    storms += writer->storms();
    for (const Expected &e : writer->expected()) {
      ++expected;
      if (log.flags_of(e.path) & e.kinds)
        ++named;
      else if (log.rescanned(e.path))
        ++rescanned;
      else
        lost.push_back(std::string(e.storm) + ": " + e.path + " (delivered flags 0x" + [&] {
          char hex[16];
          std::snprintf(hex, sizeof hex, "%x", log.flags_of(e.path));
          return std::string(hex);
        }() + ")");
    }
  }
  const char *backend = platform_stream_backend(stream.get());
  std::printf(
      "[storms] backend %s seed %lu: %zu storms from %d writers, %zu changes: %zu named, %zu "
      "under a rescan (%ld rescans), %zu lost\n",
      backend ? backend : "none", seed, storms, kWriters, expected, named, rescanned, log.rescans(),
      lost.size());
  for (std::size_t i = 0; i < lost.size() && i < 20; ++i)
    ADD_FAILURE() << "silent loss: " << lost[i];
  EXPECT_TRUE(lost.empty()) << lost.size() << " changes lost";
}

}  // namespace

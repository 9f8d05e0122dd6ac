// Folder paths at and past the 2048-byte buffers, and deeper than the
// system's path limit: each has one defined outcome, and nothing is read or
// written outside a buffer (run under AddressSanitizer).
#include <gtest/gtest.h>
#include <platform/control.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "batch_delivery.h"
#include "file_steps.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "watch_client.h"

namespace {

// Makes a folder whose full path is exactly `length` bytes below `top`.
std::string folder_of_length(const std::string &top, std::size_t length) {
  std::string path = top;
  // Another part needs at least two bytes, a slash and one letter, so the loop stops when fewer
  // are left and the check below reports a length that was missed.
  while (path.size() + 1 < length) {
    // Parts stay at 200 letters, under the usual 255-byte limit on one name. With 150 bytes left,
    // the last part is a slash and 149 letters.
    const std::size_t part = std::min<std::size_t>(200, length - path.size() - 1);
    path += "/" + std::string(part, 'l');
    make_folder_at_any_depth(path);
  }
  EXPECT_EQ(path.size(), length);
  return path;
}

// The edge is at 2042: five bytes of "Root:", 2042 of path and a terminator make exactly 2048.
struct Length {
  std::size_t bytes;
  bool gets_an_id;  // the host names folders only while "Root:" and the path fit 2048 bytes
};

class FolderLengthTest : public ::testing::TestWithParam<Length> {
 protected:
  void SetUp() override { loaded_plugin(); }
  TempDir tree;
};

TEST_P(FolderLengthTest, AttachesUpTo2042BytesAndIsRefusedAnIdBeyond) {
  const std::string folder = folder_of_length(tree.path(), GetParam().bytes);
  // Starts at zero so that the refused lengths can also show that no id was handed out.
  short id = 0;
  char name[HOST_FILENAME_MAX];
  const host_err err = path_frompathname(folder.c_str(), &id, name);
  if (!GetParam().gets_an_id) {
    EXPECT_EQ(err, HOST_ERR_TOO_LONG);
    EXPECT_EQ(id, 0);
    return;
  }
  ASSERT_EQ(err, HOST_ERR_NONE);
  // Counted before subscribing, so the later comparison shows that this subscription added exactly
  // one platform stream.
  const long streams = platform_live_stream_count();
  ClientLog log;
  Subscription sub;
  sub.setcallback(&log);
  sub.setpath(id);
  // The record holds the path with a final slash, so the longest accepted folder takes 2043 bytes
  // there, plus the terminator.
  EXPECT_EQ(std::string(sub.record()->pathname), folder + "/");
  ASSERT_NE(sub.stream(), nullptr);
  EXPECT_EQ(platform_live_stream_count(), streams + 1);
  // An event for the folder reaches it through the real dispatch.
  deliver_batch(sub.stream(), {{folder + "/", kFSEventStreamEventFlagNone}});
  EXPECT_EQ(log.paths, std::vector<std::string>{folder + "/"});
}

INSTANTIATE_TEST_SUITE_P(Bytes, FolderLengthTest,
                         ::testing::Values(Length{2041, true}, Length{2042, true},
                                           Length{2043, false}, Length{2046, false},
                                           Length{2047, false}, Length{2048, false},
                                           Length{4200, false}),
                         [](const auto &info) { return std::to_string(info.param.bytes); });

class LongPathTest : public ::testing::Test {
 protected:
  void SetUp() override { loaded_plugin(); }
};

// Path texts in exactly sized heap blocks, so that any read past them shows.
std::unique_ptr<char[]> exact_text(std::size_t length, bool terminated, bool final_slash) {
  // Without a terminator the block ends at the last path byte, so reading even one byte further
  // leaves the allocation and AddressSanitizer stops the run.
  auto text = std::make_unique<char[]>(length + (terminated ? 1 : 0));
  std::memset(text.get(), 'k', length);
  text[0] = '/';
  // The slash replaces the last letter rather than being added, so the text keeps the length asked
  // for.
  if (final_slash) text[length - 1] = '/';
  if (terminated) text[length] = '\0';
  return text;
}

TEST_F(LongPathTest, KeysExistUpTo2047BytesWithTheFinalSlashAndAreNullBeyond) {
  struct Case {
    std::size_t length;
    bool final_slash;
    bool keyed;
  };
  // What counts is the length once a final slash is there: 2046 without one grows to 2047 and fits
  // with its terminator, while 2047 without one would grow to 2048 and does not.
  const Case cases[] = {{2046, false, true},  {2046, true, true},  {2047, true, true},
                        {2047, false, false}, {2048, true, false}, {4097, true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << (c.final_slash ? " with /" : " without /"));
    auto text = exact_text(c.length, true, c.final_slash);
    for (unsigned char fold : {0, 1}) {
      host_symbol *key = loaded_plugin().dirsentry_hashsym_forpath(text.get(), fold);
      EXPECT_EQ(key != nullptr, c.keyed);
      if (key) {
        // A text that came without a slash gives a key one byte longer, because the key's name
        // always ends in one.
        EXPECT_EQ(std::strlen(key->name), c.final_slash ? c.length : c.length + 1);
      }
    }
  }
  // A buffer of 2048 bytes with no terminator is not read past its end.
  auto unterminated = exact_text(HOST_PATH_MAX, false, true);
  EXPECT_EQ(loaded_plugin().dirsentry_hashsym_forpath(unterminated.get(), 0), nullptr);
}

TEST_F(LongPathTest, AWalkFromAFullUnterminatedFolderBufferStaysInsideIt) {
  auto record = std::make_unique<dirsentry>();
  // Fills the whole array, leaving no terminator, so the walk has to stop by the buffer's size and
  // not by finding a zero.
  std::memset(record->pathname, 'w', sizeof record->pathname);
  record->pathname[0] = '/';
  // A non-null marker that is never dereferenced: finding null after the first call proves that
  // the call stored it.
  fseventstream *found = reinterpret_cast<fseventstream *>(1);
  for (unsigned char skip : {0, 1}) {
    record->skipexact = skip;
    loaded_plugin().dirsentry_findstream(record.get(), &found);
    EXPECT_EQ(found, nullptr);
  }
}

TEST_F(LongPathTest, EventPathsThatDoNotFitAreDroppedAndTheBatchGoesOn) {
  TempDir tree;
  ClientLog log;
  Subscription sub;
  sub.setcallback(&log);
  sub.setpath(folder_id(tree.path()));
  ASSERT_NE(sub.stream(), nullptr);
  const std::string top = tree.path() + "/";
  std::vector<BatchEvent> batch;
  for (std::size_t length : {2046, 2047, 2048, 4097, 70000}) {
    // The letters fill up what the top leaves, so the whole path has exactly the listed length;
    // the copy with a slash at the end has the same length.
    std::string p = top + std::string(length - top.size(), 'e');
    batch.push_back({p, kFSEventStreamEventFlagNone});
    p.back() = '/';
    batch.push_back({p, kFSEventStreamEventFlagNone});
  }
  // The only event that names the subscribed folder comes last, so its arrival alone shows that
  // the batch was worked through to the end.
  batch.push_back({top, kFSEventStreamEventFlagNone});
  deliver_batch(sub.stream(), batch);
  EXPECT_EQ(log.paths, std::vector<std::string>{top});
}

TEST_F(LongPathTest, ChangesDeeperThanThePathLimitAreDroppedAndTheStreamGoesOn) {
  TempDir tree;
  // Eighteen names of 250 letters, each with its slash, come to 4518 bytes, past the 4096 checked
  // below even before the top folder's own path is added.
  const std::string deep = make_deep_chain(tree.path(), std::string(250, 'p'), 18);
  ASSERT_GT(deep.size(), 4096u);
  short id = 0;
  char name[HOST_FILENAME_MAX];
  EXPECT_EQ(path_frompathname(deep.c_str(), &id, name), HOST_ERR_TOO_LONG);

  ClientLog log;
  Subscription sub;
  sub.setcallback(&log);
  sub.setpath(folder_id(tree.path()));
  ASSERT_NE(sub.stream(), nullptr);
  ASSERT_TRUE(run_until([&] { return platform_stream_is_ready(sub.stream()->stream) != 0; }));
  // Reports left over from building the chain must arrive before the log is cleared, or they would
  // pass for the change made below.
  run_until_quiet([&] { return static_cast<long>(log.paths.size()); });
  log.paths.clear();

  // A change at the bottom of the chain: its event path has no room anywhere.
  make_folder_at_any_depth(deep + "/q");
  // Silence cannot be waited for as a condition, so the loop runs for a fixed second, giving a
  // wrong notification time to show up.
  run_for(1.0);
  EXPECT_TRUE(log.paths.empty());
  // An ordinary change directly in the watched folder shows that the stream still delivers after
  // the one it had to drop.
  write_file(tree.path() + "/after", "x");
  ASSERT_TRUE(run_until([&] { return !log.paths.empty(); }));
  EXPECT_EQ(log.paths.front(), tree.path() + "/");
}

}  // namespace

// File-level storms and their oracle. Each writer works in a folder of its
// own inside the watched tree (and one beside it), so writers interleave in
// the kernel but never in the model: each records what it did to which item,
// and the check is that the stream delivered every one of those changes with
// its kind, or a rescan of a folder above it.
//
// A tree is "known" once the stream has delivered its last item's creation;
// storms that remove or move a tree wait for that first, so that what the
// kernel reports for the tree itself is what is checked, not a crawl racing
// a tree that is already gone.
#pragma once

#include <platform/FSEvents.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "seeded_random.h"

// What a file-level stream delivered, shared with the writer threads.
class DeliveredLog {
 public:
  void add(const std::string &path, FSEventStreamEventFlags flags);
  // Waits (bounded) until `path` has had an event with one of `kinds`.
  bool wait_for(const std::string &path, FSEventStreamEventFlags kinds, double seconds = 10);
  // The flags delivered for `path`, or-ed; and whether a rescan covers it.
  FSEventStreamEventFlags flags_of(const std::string &path) const;
  bool rescanned(const std::string &path) const;
  long events() const;
  long rescans() const;
  // Forgets what was delivered (what the start itself said).
  void clear();

 private:
  mutable std::mutex mutex_;
  std::condition_variable seen_;
  std::map<std::string, FSEventStreamEventFlags> items_;
  std::vector<std::string> rescanned_;  // folders, with their final '/'
  long events_ = 0;
};

// One change the oracle expects to see: `path` with one of `kinds`.
struct Expected {
  std::string path;
  FSEventStreamEventFlags kinds;
  const char *storm;
};

class StormWriter {
 public:
  // `inside`: an existing empty folder in the watched tree; `outside`: one
  // beside the tree, for moves in and out.
  StormWriter(std::string inside, std::string outside, std::uint64_t seed, DeliveredLog &log);

  // Before the stream starts: trees the stream has never been told of, for
  // the first storms that remove a tree to take.
  bool prepare(std::size_t trees, std::string &error);
  // Runs one storm of a random kind; false, with `error`, when the file
  // system refused a step.
  bool storm(std::string &error);
  const std::vector<Expected> &expected() const { return expected_; }
  std::size_t storms() const { return storms_; }

 private:
  using Tree = std::vector<std::string>;  // relative items; folders end with '/'

  std::string fresh(const char *kind);
  Tree random_tree();
  Tree deep_tree(std::size_t depth);
  Tree wide_tree(std::size_t folders, std::size_t files);
  bool build(const std::string &base, const Tree &tree, bool record, std::string &error);
  bool wait_known(const std::string &base, const Tree &tree);
  void expect(const std::string &path, FSEventStreamEventFlags kinds, const char *storm);

  bool remove_tree_at_once(std::string &error);
  bool move_tree_in(std::string &error);
  bool move_tree_out(std::string &error);
  bool move_tree_within(std::string &error);
  bool make_deep_then_write(std::string &error);
  bool create_delete_race(std::string &error);
  bool atomic_saves(std::string &error);

  const std::string inside_, outside_;
  SeededRandom random_;
  DeliveredLog &log_;
  std::vector<Expected> expected_;
  std::vector<std::pair<std::string, Tree>> untold_;
  std::size_t names_ = 0, storms_ = 0;
  const char *current_ = "";
};

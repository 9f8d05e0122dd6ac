/*
 * Carries out storms of real file changes and notes what a stream should report for them. A
 * storm's kind is drawn from the seeded generator; its steps run as system calls, and an
 * expectation is appended only once its step has succeeded. The log is the receiving side: events
 * are added to it while writers wait on it for a tree to be reported, so its state sits under a
 * mutex that also serves the condition variable. A writer's own state has no lock, so one writer
 * belongs to one thread at a time.
 */
#include "storm_model.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr FSEventStreamEventFlags kCreated = kFSEventStreamEventFlagItemCreated;
constexpr FSEventStreamEventFlags kRemoved = kFSEventStreamEventFlagItemRemoved;
constexpr FSEventStreamEventFlags kRenamed = kFSEventStreamEventFlagItemRenamed;
constexpr FSEventStreamEventFlags kModified = kFSEventStreamEventFlagItemModified;
// A write is told as a modification or, where the stream finds the item only
// after it (its folder new, or moved and its watches set up again), as its
// creation: either way a client reads it whole.
constexpr FSEventStreamEventFlags kWritten = kModified | kFSEventStreamEventFlagItemCreated;

// The result is false in every case, so a caller can report a failed step and leave in one return
// statement. It reads errno, so it has to follow the failing call closely.
bool failed(std::string &error, const char *step, const std::string &path) {
  error = std::string(step) + " " + path + ": " + std::strerror(errno);
  return false;
}

// The caller's flags decide what the write means: O_CREAT | O_EXCL makes a new file and fails if
// the name is taken, while O_APPEND alone needs the file to exist.
bool write_file(const std::string &path, int flags, std::string &error) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
  if (fd < 0) return failed(error, "open", path);
  const bool ok = write(fd, "data\n", 5) == 5;
  close(fd);
  return ok || failed(error, "write", path);
}

// Everything below `path` and `path` itself, deepest first, as rm -rf goes;
// `removed` gets each item's path.
bool remove_all(const std::string &path, std::vector<std::string> *removed, std::string &error) {
  // nftw hands its callback no user argument, and a lambda passed as a plain function pointer
  // cannot capture, so the state goes through these. Being thread_local, they keep writers on
  // different threads apart.
  static thread_local std::vector<std::string> *sink;
  static thread_local bool ok;
  sink = removed;
  ok = true;
  nftw(
      path.c_str(),
      [](const char *p, const struct stat *, int, struct FTW *) {
        // A failure is only noted: returning 0 keeps the walk going, so the remaining items are
        // still tried.
        if (remove(p) != 0) ok = false;
        if (sink) sink->emplace_back(p);
        return 0;
      },
      32, FTW_DEPTH | FTW_PHYS);
  return ok || failed(error, "remove", path);
}

}  // namespace

void DeliveredLog::add(const std::string &path, FSEventStreamEventFlags flags) {
  {
    // The inner scope releases the mutex before the waiters are woken, so they do not wake only to
    // block on it.
    std::lock_guard lock(mutex_);
    ++events_;
    // A rescan goes to its own list and leaves items_ alone, so it does not satisfy wait_for.
    if (flags & kFSEventStreamEventFlagMustScanSubDirs)
      rescanned_.push_back(path.ends_with('/') ? path : path + "/");
    else
      items_[path] |= flags;
  }
  seen_.notify_all();
}

bool DeliveredLog::wait_for(const std::string &path, FSEventStreamEventFlags kinds,
                            double seconds) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so an event that came before the call counts. One
  // matching bit of `kinds` is enough; a timeout gives false.
  return seen_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
    auto it = items_.find(path);
    return it != items_.end() && (it->second & kinds);
  });
}

FSEventStreamEventFlags DeliveredLog::flags_of(const std::string &path) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(path);
  return it == items_.end() ? 0 : it->second;
}

bool DeliveredLog::rescanned(const std::string &path) const {
  std::lock_guard lock(mutex_);
  // The slash on both sides keeps the match to whole names: a rescan of "/t/a/" covers "/t/a" and
  // "/t/a/x" but not "/t/ab".
  for (const std::string &folder : rescanned_)
    if ((path + "/").starts_with(folder)) return true;
  return false;
}

long DeliveredLog::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// The running total of events is kept; only items and rescans are forgotten.
void DeliveredLog::clear() {
  std::lock_guard lock(mutex_);
  items_.clear();
  rescanned_.clear();
}

long DeliveredLog::rescans() const {
  std::lock_guard lock(mutex_);
  return static_cast<long>(rescanned_.size());
}

StormWriter::StormWriter(std::string inside, std::string outside, std::uint64_t seed,
                         DeliveredLog &log)
    : inside_(std::move(inside)), outside_(std::move(outside)), random_(seed), log_(log) {}

// One counter serves every kind of name, as in old0, old1, rm2, so a writer does not reuse a name
// and O_EXCL and mkdir meet no leftovers.
std::string StormWriter::fresh(const char *kind) {
  return std::string(kind) + std::to_string(names_++);
}

void StormWriter::expect(const std::string &path, FSEventStreamEventFlags kinds,
                         const char *storm) {
  expected_.push_back({path, kinds, storm});
}

bool StormWriter::prepare(std::size_t trees, std::string &error) {
  for (std::size_t i = 0; i < trees; ++i) {
    const std::string base = inside_ + "/" + fresh("old");
    Tree tree = random_tree();
    // Nothing is recorded, because these trees are made before the stream starts and their
    // creation is not expected to be reported.
    if (!build(base, tree, false, error)) return false;
    untold_.emplace_back(base, std::move(tree));
  }
  return true;
}

StormWriter::Tree StormWriter::random_tree() {
  // Deep trees get 4 to 19 levels; wide ones get 2 to 9 folders with 2 to 9 files in each.
  return random_.chance(50) ? deep_tree(4 + random_.below(16))
                            : wide_tree(2 + random_.below(8), 2 + random_.below(8));
}

// Folders are listed before their contents, the order build needs. Depth 2 gives d0/, d0/d1/ and
// d0/d1/last, with an optional f in each folder; the file "last" closes every deep tree.
StormWriter::Tree StormWriter::deep_tree(std::size_t depth) {
  Tree tree;
  std::string at;
  for (std::size_t i = 0; i < depth; ++i) {
    at += "d" + std::to_string(i) + "/";
    tree.push_back(at);
    if (random_.chance(40)) tree.push_back(at + "f");
  }
  tree.push_back(at + "last");
  return tree;
}

// With 2 folders and 2 files the list is w0/, w0/f0, w0/f1, w1/, w1/f0, w1/f1. Given at least one
// of each, item 1 is a file, which the moving storms rely on when they write to tree[1].
StormWriter::Tree StormWriter::wide_tree(std::size_t folders, std::size_t files) {
  Tree tree;
  for (std::size_t i = 0; i < folders; ++i) {
    const std::string folder = "w" + std::to_string(i) + "/";
    tree.push_back(folder);
    for (std::size_t j = 0; j < files; ++j) tree.push_back(folder + "f" + std::to_string(j));
  }
  return tree;
}

bool StormWriter::build(const std::string &base, const Tree &tree, bool record,
                        std::string &error) {
  if (mkdir(base.c_str(), 0755) != 0) return failed(error, "mkdir", base);
  // The label is the one the running storm set in current_ before calling, so a storm must set it
  // ahead of its first recorded build.
  if (record) expect(base, kCreated, current_);
  for (const std::string &item : tree) {
    std::string path = base + "/" + item;
    if (item.ends_with('/')) {
      // The final slash only marks a folder in the list. Paths are recorded without it, and
      // DeliveredLog::rescanned adds its own.
      path.pop_back();
      if (mkdir(path.c_str(), 0755) != 0) return failed(error, "mkdir", path);
    } else if (!write_file(path, O_CREAT | O_EXCL, error)) {
      return false;
    }
    if (record) expect(path, kCreated, current_);
  }
  return true;
}

// Goes from the last item made back to the first, since once the latest has been reported the
// earlier ones usually return at once. The first item that stays unreported for the default 10
// seconds ends the wait with false; the storms go on either way.
bool StormWriter::wait_known(const std::string &base, const Tree &tree) {
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    std::string path = base + "/" + *it;
    if (path.ends_with('/')) path.pop_back();
    if (!log_.wait_for(path, kCreated)) return false;
  }
  // A tree built in place has its base reported as created, one moved in as renamed.
  return log_.wait_for(base, kCreated | kRenamed);
}

bool StormWriter::storm(std::string &error) {
  ++storms_;
  switch (random_.below(7)) {
    case 0:
      return remove_tree_at_once(error);
    case 1:
      return move_tree_in(error);
    case 2:
      return move_tree_out(error);
    case 3:
      return move_tree_within(error);
    case 4:
      return make_deep_then_write(error);
    case 5:
      return create_delete_race(error);
    default:
      return atomic_saves(error);
  }
}

bool StormWriter::remove_tree_at_once(std::string &error) {
  current_ = "rm -rf";
  // A tree from before the start first: nothing of it has been read, which
  // is where a whole-file-system mark has only the removal records to go by.
  std::string base;
  if (!untold_.empty()) {
    // Copied out first, since pop_back destroys the entry.
    base = untold_.back().first;
    untold_.pop_back();
  } else {
    base = inside_ + "/" + fresh("rm");
    const Tree tree = random_tree();
    if (!build(base, tree, true, error)) return false;
    wait_known(base, tree);
  }
  // The list of items comes from the walk itself, because for a prepared tree only the base path
  // is taken from untold_.
  std::vector<std::string> removed;
  if (!remove_all(base, &removed, error)) return false;
  for (const std::string &path : removed) expect(path, kRemoved, current_);
  return true;
}

bool StormWriter::move_tree_in(std::string &error) {
  current_ = "move in";
  const std::string name = fresh("in");
  const Tree tree = wide_tree(1 + random_.below(4), 1 + random_.below(4));
  // Built beside the watched tree, so its creation is not recorded. Both folders must be on one
  // file system, or rename fails.
  if (!build(outside_ + "/" + name, tree, false, error)) return false;
  const std::string to = inside_ + "/" + name;
  if (std::rename((outside_ + "/" + name).c_str(), to.c_str()) != 0)
    return failed(error, "rename in", to);
  expect(to, kRenamed, current_);
  // Its contents are new to the stream: found, they are told as created.
  for (const std::string &item : tree) {
    std::string path = to + "/" + item;
    if (path.ends_with('/')) path.pop_back();
    expect(path, kCreated, current_);
  }
  wait_known(to, tree);
  const std::string written = to + "/" + tree[1];
  if (!write_file(written, O_APPEND, error)) return false;
  expect(written, kWritten, current_);
  return true;
}

// Only the base's rename is expected, under its old path. The contents leave with it, and their
// later removal happens outside the watched tree, so remove_all gets no list to fill.
bool StormWriter::move_tree_out(std::string &error) {
  current_ = "move out";
  const std::string name = fresh("out");
  const std::string base = inside_ + "/" + name;
  const Tree tree = deep_tree(2 + random_.below(6));
  if (!build(base, tree, true, error)) return false;
  wait_known(base, tree);
  const std::string away = outside_ + "/" + name;
  if (std::rename(base.c_str(), away.c_str()) != 0) return failed(error, "rename out", base);
  expect(base, kRenamed, current_);
  return remove_all(away, nullptr, error);
}

bool StormWriter::move_tree_within(std::string &error) {
  current_ = "move within";
  const std::string base = inside_ + "/" + fresh("from");
  const Tree tree = wide_tree(1 + random_.below(3), 1 + random_.below(5));
  if (!build(base, tree, true, error)) return false;
  wait_known(base, tree);
  const std::string to = inside_ + "/" + fresh("to");
  if (std::rename(base.c_str(), to.c_str()) != 0) return failed(error, "rename", base);
  expect(base, kRenamed, current_);
  expect(to, kRenamed, current_);
  // The write follows the rename without a wait, so it may land before the stream has set up its
  // watches at the new path; kWritten accepts either report.
  const std::string written = to + "/" + tree[1];
  if (!write_file(written, O_APPEND, error)) return false;
  expect(written, kWritten, current_);
  return true;
}

// Makes a chain of 3 to 22 folders and writes at its bottom at once, with no wait_known between,
// so the stream may still be finding the folders. For three levels the file is p0/p1/p2/file.
bool StormWriter::make_deep_then_write(std::string &error) {
  current_ = "mkdir -p, write";
  const std::string base = inside_ + "/" + fresh("deep");
  Tree tree;
  std::string at;
  for (std::size_t i = 0, depth = 3 + random_.below(20); i < depth; ++i) {
    at += "p" + std::to_string(i) + "/";
    tree.push_back(at);
  }
  if (!build(base, tree, true, error)) return false;
  const std::string file = base + "/" + at + "file";
  if (!write_file(file, O_CREAT | O_EXCL, error) || !write_file(file, O_APPEND, error))
    return false;
  expect(file, kCreated, current_);
  expect(file, kWritten, current_);
  return true;
}

// Each of the 5 to 34 files is gone right after it is made. Both changes are expected for the same
// path; the log ors flags together, so they may arrive in one event or in two.
bool StormWriter::create_delete_race(std::string &error) {
  current_ = "create and delete";
  for (std::size_t i = 0, n = 5 + random_.below(30); i < n; ++i) {
    const std::string path = inside_ + "/" + fresh("race");
    if (!write_file(path, O_CREAT | O_EXCL, error)) return false;
    if (unlink(path.c_str()) != 0) return failed(error, "unlink", path);
    expect(path, kCreated, current_);
    expect(path, kRemoved, current_);
  }
  return true;
}

bool StormWriter::atomic_saves(std::string &error) {
  current_ = "atomic save";
  const std::string target = inside_ + "/" + fresh("doc");
  if (!write_file(target, O_CREAT | O_EXCL, error)) return false;
  expect(target, kCreated, current_);
  // Each of the 1 to 6 saves uses a new temporary name, so both of its changes can be checked by
  // path. The target's name stays the same, and its repeated renames add up to a single flag in
  // the log.
  for (std::size_t i = 0, n = 1 + random_.below(6); i < n; ++i) {
    const std::string temporary = inside_ + "/." + fresh("save") + ".tmp";
    if (!write_file(temporary, O_CREAT | O_EXCL, error)) return false;
    if (std::rename(temporary.c_str(), target.c_str()) != 0)
      return failed(error, "rename over", target);
    expect(temporary, kCreated, current_);
    expect(temporary, kRenamed, current_);
    expect(target, kRenamed, current_);
  }
  return true;
}

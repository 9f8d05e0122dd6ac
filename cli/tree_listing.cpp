/*
 * Reads a folder tree breadth first with a small pool of threads, while one consumer takes the
 * results in index order. Workers claim folders from a shared list and append the subfolders they
 * find to its end, so a parent always comes before its children. One mutex guards the list and its
 * counters, and is released only while a folder is read from disk.
 */
#include "tree_listing.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#include "folder_listing.h"

namespace dirsentry_cli {
namespace {

constexpr unsigned kMostThreads = 8;

}  // namespace

TreeListing::TreeListing(const std::string &top, const std::vector<std::string> &names) {
  add(ListedFolder::kTop, top, names);
  // hardware_concurrency() may return 0 when the count is unknown; the clamp makes that one
  // thread.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMostThreads);
  try {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  } catch (const std::system_error &) {
    // Fewer threads, or none: then this one reads the whole tree now.
    if (workers_.empty()) work();
  }
}

TreeListing::~TreeListing() {
  {
    // Set under the lock, so that a worker about to wait cannot miss both the flag and the
    // wake-up.
    std::lock_guard lock(mutex_);
    abandoned_ = true;
  }
  work_.notify_all();
  for (std::thread &worker : workers_) worker.join();
}

// With the lock held. Either all of them are added or, when memory runs
// out, none.
void TreeListing::add(std::size_t parent, const std::string &parent_path,
                      const std::vector<std::string> &names) {
  std::vector<ListedFolder> found(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    found[i].parent = parent;
    found[i].name = names[i];
    found[i].path.reserve(parent_path.size() + names[i].size() + 1);
    found[i].path.append(parent_path).append(names[i]).push_back('/');
  }
  const std::size_t needed = folders_.size() + found.size();
  if (needed > folders_.capacity()) {
    // At least doubles the capacity, so that adding many small folders does not copy the list each
    // time.
    folders_.reserve(std::max(needed, 2 * folders_.capacity()));
    read_.reserve(folders_.capacity());
  }
  for (ListedFolder &folder : found) {
    folders_.push_back(std::move(folder));
    read_.push_back(false);
  }
}

void TreeListing::work() {
  std::vector<std::string> names;
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock,
               [this] { return abandoned_ || finished() || next_to_read_ < folders_.size(); });
    if (abandoned_ || finished()) return;
    const std::size_t index = next_to_read_++;
    ++reading_;
    int error = ENOMEM;
    try {
      // A copy, because other workers may reallocate the list while the lock is released.
      const std::string path = folders_[index].path;
      lock.unlock();
      const bool read = list_subfolders(path, names);
      error = read ? 0 : errno;
      lock.lock();
      if (read) add(index, path, names);
    } catch (const std::bad_alloc &) {
      if (!lock.owns_lock()) lock.lock();
    }
    // Only after the subfolders are added: lowered earlier, finished() could hold while folders
    // were still to come.
    --reading_;
    folders_[index].read_error = error;
    read_[index] = true;
    if (finished()) {
      work_.notify_all();
      ready_.notify_one();
      return;
    }
    if (error == 0 && names.size() > 1)
      work_.notify_all();
    else if (error == 0 && names.size() == 1)
      work_.notify_one();
    // The consumer waits for this one index only; other folders need no wake-up, as next() checks
    // read_ before it waits.
    if (index == handed_out_) ready_.notify_one();
  }
}

bool TreeListing::next(ListedFolder &out) {
  std::unique_lock lock(mutex_);
  const std::size_t index = handed_out_;
  ready_.wait(lock, [&] { return (index < folders_.size() && read_[index]) || finished(); });
  if (index >= folders_.size()) return false;
  // Moving the strings out is harmless to the workers, which copied this path before the folder
  // was marked read.
  out = std::move(folders_[index]);
  ++handed_out_;
  return true;
}

}  // namespace dirsentry_cli

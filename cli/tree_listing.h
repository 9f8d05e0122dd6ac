// Every folder of a tree, read by several threads while the program's own
// thread subscribes the folders already read: reading folders is much of the
// cost of watching a large tree, and it needs neither the host nor the
// plug-in, which the program drives from one thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dirsentry_cli {

struct ListedFolder {
  static constexpr std::size_t kTop = static_cast<std::size_t>(-1);
  std::size_t parent = kTop;  // index of the folder it is in, or kTop
  std::string name;
  std::string path;    // absolute, ends with "/"
  int read_error = 0;  // errno when its own subfolders could not be read
};

class TreeListing {
 public:
  // Starts reading the folders below `top` (absolute, ends with "/"), whose
  // subfolders are `names`.
  TreeListing(const std::string &top, const std::vector<std::string> &names);
  // Stops reading if it has not finished.
  ~TreeListing();
  TreeListing(const TreeListing &) = delete;
  TreeListing &operator=(const TreeListing &) = delete;

  // The next folder, index by index, each after the folder it is in, once
  // its own subfolders have been read; false when there are no more.
  bool next(ListedFolder &out);

 private:
  void add(std::size_t parent, const std::string &parent_path,
           const std::vector<std::string> &names);
  void work();
  bool finished() const { return next_to_read_ == folders_.size() && reading_ == 0; }

  std::mutex mutex_;
  std::condition_variable work_;   // for the reading threads
  std::condition_variable ready_;  // for the one that takes folders with next()
  std::vector<ListedFolder> folders_;
  std::vector<bool> read_;
  std::size_t next_to_read_ = 0;  // folders are read in the order they are handed out
  unsigned reading_ = 0;
  bool abandoned_ = false;
  std::size_t handed_out_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace dirsentry_cli

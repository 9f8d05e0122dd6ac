// The churn generator and its oracle: a model of a real folder tree that
// applies random operations to the tree and knows, for each one, which
// folders it changed. A folder changes when an entry directly inside it is
// made, removed, renamed in or out, written, or has its mode changed.
//
// Folders that are subscribed, and the folders above them, are never removed
// or renamed: they are where changes are observed. Everything else is.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "seeded_random.h"

class ChurnModel {
 public:
  // `tree`: an existing empty folder to churn; `outside`: an existing empty
  // folder beside it that entries are renamed out to and back in from.
  ChurnModel(std::string tree, std::string outside, SeededRandom &random);

  // Grows the starting tree: `folders` folders up to `depth` levels deep.
  void grow(std::size_t folders, std::size_t depth);
  // Folders of the tree (relative, "" the top), in the order they were made.
  const std::vector<std::string> &folders() const { return folders_; }
  // Marks a folder as observed: it and its ancestors stay in place.
  void observe(const std::string &folder);

  // Applies one random operation; false, with `error` set, when the file
  // system refused a step that the model expected to work.
  bool step(std::string &error);
  // Makes and removes many files in one folder as fast as it can: more
  // kernel events at once than a small queue holds.
  bool burst(std::string &error);
  // Folders changed by the operations since the last call.
  std::set<std::string> take_changed();
  // What the last operation was, for failure messages.
  const std::string &last_step() const { return last_; }
  // The full path of a folder of the tree, ending with "/".
  std::string full(const std::string &folder) const;

 private:
  std::string path_of(const std::string &relative) const;
  std::string fresh_name(const char *kind);
  bool movable(const std::string &entry) const;
  static std::string parent_of(const std::string &entry);
  void changed(const std::string &folder) { changed_.insert(folder); }
  void forget_below(const std::string &folder);
  void rename_below(const std::string &from, const std::string &to);

  bool make_folder(std::string &error);
  bool make_file(std::string &error);
  bool write_to_file(std::string &error);
  bool remove_file(std::string &error);
  bool remove_folder(std::string &error);
  bool rename_within(std::string &error);
  bool rename_out(std::string &error);
  bool rename_in(std::string &error);
  bool change_mode(std::string &error);

  const std::string tree_;
  const std::string outside_;
  SeededRandom &random_;
  std::vector<std::string> folders_;  // relative paths; "" is the top
  std::vector<std::string> files_;
  std::vector<std::string> away_;  // names of entries parked outside
  std::set<std::string> fixed_;    // observed folders and their ancestors
  std::set<std::string> changed_;
  std::size_t names_ = 0;
  std::string last_;
};

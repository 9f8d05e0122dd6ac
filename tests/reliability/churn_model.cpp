/*
 * Makes random changes to a real folder tree and keeps lists of the folders and files it should
 * then hold. A step picks an operation, carries it out on disk, and on success updates the lists
 * and notes the folder whose entries changed; take_changed hands those folders over and starts a
 * new set. Entries are paths relative to the tree, with "" for the tree itself. Folders that must
 * stay where they are have to be passed to observe before steps that could move or remove them.
 */
#include "churn_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "file_steps.h"

namespace {

// True only for entries strictly below the folder. The check for a slash keeps similar names
// apart: "d10/f3" starts with "d1", but the next character is '0', so it is not inside "d1".
bool inside(const std::string &entry, const std::string &folder) {
  return entry.size() > folder.size() && entry.compare(0, folder.size(), folder) == 0 &&
         entry[folder.size()] == '/';
}

std::string join(const std::string &folder, const std::string &name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Returns false so that a failed step can return it directly. It reads errno, so it must be called
// right after the call that failed.
bool refused(const char *what, const std::string &path, std::string &error) {
  error = std::string(what) + " " + path + ": " + std::strerror(errno);
  return false;
}

}  // namespace

// The list of folders starts with the tree itself, which is never removed, so a random pick of a
// parent always has something to choose from.
ChurnModel::ChurnModel(std::string tree, std::string outside, SeededRandom &random)
    : tree_(std::move(tree)), outside_(std::move(outside)), random_(random), folders_{""} {}

std::string ChurnModel::path_of(const std::string &relative) const {
  return relative.empty() ? tree_ : tree_ + "/" + relative;
}

std::string ChurnModel::full(const std::string &folder) const { return path_of(folder) + "/"; }

// One counter serves all kinds, so no name comes twice and a new entry or a rename never lands on
// an existing one.
std::string ChurnModel::fresh_name(const char *kind) {
  return std::string(kind) + std::to_string(names_++);
}

// "d0/f1" gives "d0", and "f1" gives "", the tree itself.
std::string ChurnModel::parent_of(const std::string &entry) {
  const std::size_t slash = entry.rfind('/');
  return slash == std::string::npos ? "" : entry.substr(0, slash);
}

// Builds the starting tree without noting changes. Levels are counted from "" as 0, and a parent
// must lie above level depth: with depth 2, "d0" can take a folder but "d0/d1" can't. The depth
// must be at least 1, or there is no parent to choose.
void ChurnModel::grow(std::size_t folders, std::size_t depth) {
  for (std::size_t i = 0; i < folders; ++i) {
    std::vector<std::string> shallow;
    for (const std::string &f : folders_) {
      if (static_cast<std::size_t>(std::count(f.begin(), f.end(), '/')) + (f.empty() ? 0 : 1) <
          depth)
        shallow.push_back(f);
    }
    const std::string folder = join(shallow[random_.below(shallow.size())], fresh_name("d"));
    mkdir(path_of(folder).c_str(), 0755);
    folders_.push_back(folder);
  }
}

// Fixes the folder and each one above it, since moving a parent would move the folder too: "d0/d3"
// fixes "d0/d3", "d0" and "".
void ChurnModel::observe(const std::string &folder) {
  std::string f = folder;
  for (;;) {
    fixed_.insert(f);
    if (f.empty()) return;
    f = parent_of(f);
  }
}

bool ChurnModel::movable(const std::string &entry) const {
  return !entry.empty() && !fixed_.count(entry);
}

std::set<std::string> ChurnModel::take_changed() { return std::exchange(changed_, {}); }

// Files are matched only below the folder, so a caller that drops a single file has to erase it
// itself.
void ChurnModel::forget_below(const std::string &folder) {
  std::erase_if(folders_, [&](const std::string &f) { return f == folder || inside(f, folder); });
  std::erase_if(files_, [&](const std::string &f) { return inside(f, folder); });
}

// Swaps the front of each path: with "d1" moved to "d4/m9", "d1/f2" becomes "d4/m9/f2". The fixed
// set needs no change, because a movable folder has no fixed one below it.
void ChurnModel::rename_below(const std::string &from, const std::string &to) {
  auto moved = [&](std::string &entry) {
    if (entry == from || inside(entry, from)) entry = to + entry.substr(from.size());
  };
  std::for_each(folders_.begin(), folders_.end(), moved);
  std::for_each(files_.begin(), files_.end(), moved);
}

// Making folders, making files and writing get two chances in twelve each, the other six
// operations one each, so the tree tends to grow. An operation with nothing to work on makes
// something instead.
bool ChurnModel::step(std::string &error) {
  switch (random_.below(12)) {
    case 0:
    case 1:
      return make_folder(error);
    case 2:
    case 3:
      return make_file(error);
    case 4:
    case 5:
      return write_to_file(error);
    case 6:
      return remove_file(error);
    case 7:
      return remove_folder(error);
    case 8:
      return rename_within(error);
    case 9:
      return rename_out(error);
    case 10:
      return rename_in(error);
    default:
      return change_mode(error);
  }
}

bool ChurnModel::make_folder(std::string &error) {
  const std::string parent = folders_[random_.below(folders_.size())];
  const std::string folder = join(parent, fresh_name("d"));
  last_ = "mkdir " + folder;
  if (mkdir(path_of(folder).c_str(), 0755) != 0) return refused("mkdir", folder, error);
  folders_.push_back(folder);
  changed(parent);
  return true;
}

bool ChurnModel::make_file(std::string &error) {
  const std::string parent = folders_[random_.below(folders_.size())];
  const std::string file = join(parent, fresh_name("f"));
  last_ = "create " + file;
  std::ofstream out(path_of(file));
  if (!(out << "x")) return refused("create", file, error);
  files_.push_back(file);
  changed(parent);
  return true;
}

bool ChurnModel::write_to_file(std::string &error) {
  if (files_.empty()) return make_file(error);
  const std::string file = files_[random_.below(files_.size())];
  last_ = "write " + file;
  std::ofstream out(path_of(file), std::ios::app);
  if (!(out << "more")) return refused("write", file, error);
  changed(parent_of(file));
  return true;
}

bool ChurnModel::remove_file(std::string &error) {
  if (files_.empty()) return make_file(error);
  const std::size_t at = random_.below(files_.size());
  const std::string file = files_[at];
  last_ = "unlink " + file;
  if (unlink(path_of(file).c_str()) != 0) return refused("unlink", file, error);
  files_.erase(files_.begin() + static_cast<long>(at));
  changed(parent_of(file));
  return true;
}

bool ChurnModel::remove_folder(std::string &error) {
  std::vector<std::string> candidates;
  for (const std::string &f : folders_)
    if (movable(f)) candidates.push_back(f);
  if (candidates.empty()) return make_folder(error);
  const std::string folder = candidates[random_.below(candidates.size())];
  last_ = "remove tree " + folder;
  remove_all(path_of(folder));
  // Success is judged by the folder being gone, not by a result of the removal.
  if (access(path_of(folder).c_str(), F_OK) == 0) return refused("remove", folder, error);
  forget_below(folder);
  changed(parent_of(folder));
  return true;
}

bool ChurnModel::rename_within(std::string &error) {
  std::vector<std::string> entries = files_;
  for (const std::string &f : folders_)
    if (movable(f)) entries.push_back(f);
  if (entries.empty()) return make_file(error);
  const std::string from = entries[random_.below(entries.size())];
  // A folder can't be renamed into itself or below itself, so those targets are left out. The tree
  // itself is always among the rest.
  std::vector<std::string> targets;
  for (const std::string &f : folders_)
    if (f != from && !inside(f, from)) targets.push_back(f);
  const std::string to = join(targets[random_.below(targets.size())], fresh_name("m"));
  last_ = "rename " + from + " -> " + to;
  if (rename(path_of(from).c_str(), path_of(to).c_str()) != 0)
    return refused("rename", from, error);
  rename_below(from, to);
  // A move changes the entries of both parents; if they are the same folder, the set holds it
  // once.
  changed(parent_of(from));
  changed(parent_of(to));
  return true;
}

bool ChurnModel::rename_out(std::string &error) {
  std::vector<std::string> entries = files_;
  for (const std::string &f : folders_)
    if (movable(f)) entries.push_back(f);
  if (entries.empty()) return make_file(error);
  const std::string from = entries[random_.below(entries.size())];
  const std::string name = fresh_name("o");
  last_ = "rename out " + from;
  // rename works only within one file system, so the outside folder must be on the same one as the
  // tree.
  if (rename(path_of(from).c_str(), (outside_ + "/" + name).c_str()) != 0)
    return refused("rename out", from, error);
  // The entry may be a file or a folder; these two calls together cover both.
  std::erase(files_, from);
  forget_below(from);
  away_.push_back(name);
  changed(parent_of(from));
  return true;
}

// With nothing outside, this step only makes an entry there and leaves the tree alone, so no
// folder is noted as changed. A later call moves it in.
bool ChurnModel::rename_in(std::string &error) {
  if (away_.empty()) {
    // Something to bring in later: a file or a small folder made outside.
    const std::string name = fresh_name("o");
    last_ = "make outside " + name;
    const std::string made = outside_ + "/" + name;
    if (random_.chance(50)) {
      std::ofstream(made) << "outside";
    } else if (mkdir(made.c_str(), 0755) != 0 || mkdir((made + "/inner").c_str(), 0755) != 0) {
      return refused("mkdir outside", name, error);
    }
    away_.push_back(name);
    return true;
  }
  const std::size_t at = random_.below(away_.size());
  const std::string name = away_[at];
  const std::string parent = folders_[random_.below(folders_.size())];
  const std::string to = join(parent, fresh_name("i"));
  last_ = "rename in " + name + " -> " + to;
  if (rename((outside_ + "/" + name).c_str(), path_of(to).c_str()) != 0)
    return refused("rename in", name, error);
  away_.erase(away_.begin() + static_cast<long>(at));
  // Whatever the entry holds joins the model.
  const std::filesystem::path top = path_of(to);
  // A folder that was moved out earlier can hold anything, so its content is read from disk. A
  // folder with "inner" in it that arrives as "d1/i6" adds "d1/i6" and "d1/i6/inner".
  if (std::filesystem::is_directory(top)) {
    folders_.push_back(to);
    for (const auto &e : std::filesystem::recursive_directory_iterator(top)) {
      const std::string relative = to + "/" + e.path().lexically_relative(top).string();
      (e.is_directory() ? folders_ : files_).push_back(relative);
    }
  } else {
    files_.push_back(to);
  }
  changed(parent);
  return true;
}

bool ChurnModel::change_mode(std::string &error) {
  // Folders are chosen 40 times in a hundred, or always while there are no files.
  const bool folder = files_.empty() || random_.chance(40);
  std::vector<std::string> entries;
  for (const std::string &f : folder ? folders_ : files_)
    if (!f.empty()) entries.push_back(f);
  if (entries.empty()) return make_folder(error);
  // Each folder mode leaves the owner read, write and search rights, so later steps can still work
  // inside.
  static constexpr mode_t kFolderModes[] = {0755, 0750, 0700, 0775};
  static constexpr mode_t kFileModes[] = {0644, 0600, 0444, 0664};
  const std::string entry = entries[random_.below(entries.size())];
  const mode_t mode = folder ? kFolderModes[random_.below(4)] : kFileModes[random_.below(4)];
  last_ = "chmod " + entry;
  if (chmod(path_of(entry).c_str(), mode) != 0) return refused("chmod", entry, error);
  changed(parent_of(entry));
  return true;
}

// Creates and removes 2048 files in one folder. The lists stay as they are, since nothing remains,
// but the folder still counts as changed. step() doesn't choose this; the caller asks for it.
bool ChurnModel::burst(std::string &error) {
  const std::string folder = folders_[random_.below(folders_.size())];
  const std::string base = path_of(join(folder, fresh_name("b")));
  last_ = "burst in " + folder;
  // A new name each time: fanotify merges queued events that name the same
  // entry, and would hold the whole burst in one.
  for (int i = 0; i < 2048; ++i) {
    const std::string file = base + "_" + std::to_string(i);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return refused("burst", file, error);
    close(fd);
    if (unlink(file.c_str()) != 0) return refused("burst", file, error);
  }
  changed(folder);
  return true;
}

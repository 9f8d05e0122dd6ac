/*
 * Reads the #include lines of the source files in each room's folder, finds the file each one
 * means, and reports those that break the order of the rooms. check_includes lists and sorts the
 * files, then hands them one by one to a Checker, which resolves each include, compares the two
 * rooms and collects findings. Exceptions silence a finding and are marked as used; finish comes
 * last, because it reports the unused ones and gives the findings away.
 */
#include "include_layers.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>

namespace fs = std::filesystem;

namespace layering {

// Floors from the bottom up. Each room's roots are the include folders its
// targets are given in CMake, so an include is found here as the compiler
// finds it.
const std::vector<Room> &rooms() {
  // Each entry names only the rooms directly below; the rest follow through them, so "cli" names
  // "plug-in" and thereby also reaches "host", "platform", "journal_wire" and "kernel_records".
  static const std::vector<Room> all = {
      {"journal_wire", "journal_wire/", {}, {"journal_wire/include/"}, {"journal_wire/src/"}, {}},
      {"kernel_records",
       "kernel_records/",
       {},
       {"kernel_records/include/"},
       {"kernel_records/src/"},
       {}},
      {"host", "host/", {}, {"host/include/"}, {"host/runtime/"}, {}},
      {"platform",
       "platform/",
       {"journal_wire", "kernel_records"},
       {"platform/include/", "platform/include/compat/", "platform/src/"},
       {"platform/src/"},
       // CoreFoundation at the bottom, on the layer's interface alone; the run
       // loop and the queues on it; the event streams on all of them.
       {{"platform/src/cf/", {"platform/include/", "platform/src/export.h"}},
        {"platform/src/runloop/",
         {"platform/include/", "platform/src/export.h", "platform/src/cf/"}},
        {"platform/src/dispatch/",
         {"platform/include/", "platform/src/export.h", "platform/src/cf/"}}}},
      {"plug-in", "extensions/", {"host", "platform"}, {"extensions/dirsentry/"}, {}, {}},
      {"cli", "cli/", {"plug-in"}, {"cli/"}, {"cli/"}, {}},
      {"service",
       "service/",
       {"platform", "journal_wire", "kernel_records"},
       {"service/src/"},
       {"service/src/"},
       {}},
      {"examples", "examples/", {"platform"}, {}, {}, {}},
      {"tests",
       "tests/",
       {"cli", "service", "examples"},
       {"tests/support/", "tests/reliability/", "tests/plugin/"},
       {},
       {},
       true},
      // The micro-benchmarks load the module with the plug-in tests' helpers.
      {"bench", "bench/", {"tests"}, {"tests/plugin/"}, {}, {}, true},
  };
  return all;
}

const std::vector<Exception> &exceptions() {
  // Empty, so with this list no breach is let through.
  static const std::vector<Exception> all = {};
  return all;
}

namespace {

bool starts_with(const std::string &text, const std::string &prefix) {
  // A text shorter than the prefix compares unequal, so it needs no length check.
  return text.compare(0, prefix.size(), prefix) == 0;
}

const Room *room_of(const std::vector<Room> &rooms, const std::string &file) {
  // The first match wins. Folders end in "/", so "host/" does not claim a file under "hosting/".
  // The result points into `rooms`, and check_file compares such pointers to tell whether two
  // files share a room.
  for (const Room &room : rooms)
    if (starts_with(file, room.folder)) return &room;
  return nullptr;
}

// The rooms `room` may include from: itself and every room below it.
std::set<std::string> reachable(const std::vector<Room> &rooms, const Room &room) {
  // Walks down from the rooms directly below, with `open` as the stack of names still to visit.
  // For "service" it ends with "service", "platform", "journal_wire" and "kernel_records".
  std::set<std::string> seen{room.name};
  std::vector<std::string> open = room.stands_on;
  while (!open.empty()) {
    const std::string name = open.back();
    open.pop_back();
    // A room can be reached by two ways, as "journal_wire" is from "service" directly and through
    // "platform"; skipping it the second time also ends the walk if rooms formed a circle.
    if (!seen.insert(name).second) continue;
    for (const Room &r : rooms)
      if (r.name == name) open.insert(open.end(), r.stands_on.begin(), r.stands_on.end());
  }
  return seen;
}

// Relative to the tree, or nothing when no such file is in it.
std::optional<std::string> existing(const fs::path &tree, const fs::path &relative) {
  // Removes "." and ".." by text alone, so that one file has one spelling for the prefix tests.
  // What still begins with ".." lies outside the tree: "cli/../../x.h" becomes "../x.h" and is
  // refused.
  const fs::path normal = relative.lexically_normal();
  if (normal.empty() || *normal.begin() == "..") return std::nullopt;
  std::error_code error;
  if (!fs::is_regular_file(tree / normal, error)) return std::nullopt;
  return normal.generic_string();
}

// Found as the compiler would: beside the includer for quotes, then on the
// includer's own roots, then anywhere a target of the tree looks, so that an
// include from another room's folder is still placed (and reported).
std::optional<std::string> resolve(const fs::path &tree, const std::vector<Room> &rooms,
                                   const Room &includer_room, const std::string &includer,
                                   const std::string &name, bool quoted) {
  // "runloop/loop.h" in platform/src/cf/object.cpp is not found beside the includer, but the root
  // "platform/src/" gives platform/src/runloop/loop.h.
  if (quoted)
    if (auto beside = existing(tree, fs::path(includer).parent_path() / name)) return beside;
  for (const std::string &root : includer_room.roots)
    if (auto found = existing(tree, fs::path(root) / name)) return found;
  // Lets a forbidden include be named: kernel_records has no root that holds
  // <platform/FSEvents.h>, but "platform/include/" places it at
  // platform/include/platform/FSEvents.h, which check_file can then report.
  for (const Room &room : rooms)
    for (const std::string &root : room.roots)
      if (auto found = existing(tree, fs::path(root) / name)) return found;
  return std::nullopt;
}

// Limits which files are read, not which may be included: an include resolves to a file of any
// extension.
bool is_source(const fs::path &path) {
  const std::string extension = path.extension().string();
  return extension == ".c" || extension == ".cpp" || extension == ".h";
}

struct Include {
  int line;
  std::string name;
  bool quoted;
};

std::vector<Include> includes_of(const fs::path &file) {
  // Group 1 is the opening mark, which tells quotes from angle brackets, and group 2 the name.
  // Lines are matched as text and conditions are not evaluated, so includes in every #if branch
  // count, whatever the platform.
  static const std::regex directive(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  std::vector<Include> found;
  std::ifstream in(file);
  std::string text;
  // Counts from 1, as editors do, because the number ends up in the finding. A file that cannot be
  // opened yields no includes.
  for (int line = 1; std::getline(in, text); ++line) {
    std::smatch match;
    if (std::regex_search(text, match, directive))
      found.push_back({line, match[2], match[1] == "\""});
  }
  return found;
}

// Holds the rooms and exceptions by reference, so both must outlive it. Call check_file for each
// file first and finish once at the end.
class Checker {
 public:
  Checker(const fs::path &tree, const std::vector<Room> &rooms,
          const std::vector<Exception> &exceptions)
      : tree_(tree), rooms_(rooms), exceptions_(exceptions), used_(exceptions.size(), false) {}

  void check_file(const std::string &file) {
    const Room *room = room_of(rooms_, file);
    if (!room) return;
    const std::set<std::string> below = reachable(rooms_, *room);
    for (const Include &include : includes_of(tree_ / file)) {
      const auto target = resolve(tree_, rooms_, *room, file, include.name, include.quoted);
      if (!target) {
        // Quotes name this tree's own headers; one not found means the
        // check no longer knows where a room keeps them.
        if (include.quoted)
          report(file, include.line, "\"" + include.name + "\" is in no include folder known here");
        // An unresolved name in angle brackets, such as <string>, is taken for a system header and
        // passed over.
        continue;
      }
      const Room *target_room = room_of(rooms_, *target);
      if (!target_room) continue;
      // Within one room only the inner floors apply; private parts are open to the room's own
      // files.
      if (target_room == room) {
        check_inner_floor(*room, file, include.line, *target);
        continue;
      }
      // The order of the rooms is tested before privacy, so an include gives one finding at most.
      // service/src/recorder.cpp may include from "platform", but
      // platform/src/fsevents/linux/decoder.h lies in its private "platform/src/" and is reported;
      // the same include from "tests" passes, as that room is white_box.
      if (!below.count(target_room->name))
        report_unless_excepted(
            file, include.line, *target,
            *target + " is in " + target_room->name + ", not below " + room->name);
      else if (!room->white_box && is_private(*target_room, *target))
        report_unless_excepted(file, include.line, *target,
                               *target + " is among " + target_room->name + "'s own sources");
    }
  }

  std::vector<Finding> finish() {
    for (std::size_t i = 0; i < exceptions_.size(); ++i)
      if (!used_[i])
        findings_.push_back({exceptions_[i].includer, 0,
                             "the exception for " + exceptions_[i].target_folder +
                                 " matches no include any more: remove it"});
    // Moves the member out, which leaves the checker without its findings.
    return std::move(findings_);
  }

 private:
  void check_inner_floor(const Room &room, const std::string &file, int line,
                         const std::string &target) {
    for (const InnerFloor &floor : room.inner_floors) {
      if (!starts_with(file, floor.folder) || starts_with(target, floor.folder)) continue;
      if (std::none_of(floor.stands_on.begin(), floor.stands_on.end(),
                       [&](const std::string &below) { return starts_with(target, below); }))
        report(file, line, target + " is not below " + floor.folder + " inside " + room.name);
    }
  }

  static bool is_private(const Room &room, const std::string &file) {
    return std::any_of(room.private_parts.begin(), room.private_parts.end(),
                       [&](const std::string &part) { return starts_with(file, part); });
  }

  void report_unless_excepted(const std::string &file, int line, const std::string &target,
                              const std::string &text) {
    // Only the first matching exception is marked. If two overlap for the same includer, the later
    // one may stay unused and be reported by finish.
    for (std::size_t i = 0; i < exceptions_.size(); ++i)
      if (exceptions_[i].includer == file && starts_with(target, exceptions_[i].target_folder)) {
        used_[i] = true;
        return;
      }
    report(file, line, text);
  }

  void report(const std::string &file, int line, const std::string &text) {
    findings_.push_back({file, line, text});
  }

  fs::path tree_;
  const std::vector<Room> &rooms_;
  const std::vector<Exception> &exceptions_;
  // Runs parallel to exceptions_, one flag for each entry at the same index.
  std::vector<bool> used_;
  std::vector<Finding> findings_;
};

}  // namespace

std::vector<Finding> check_includes(const std::string &tree, const std::vector<Room> &rooms,
                                    const std::vector<Exception> &exceptions) {
  Checker checker(tree, rooms, exceptions);
  std::vector<std::string> files;
  for (const Room &room : rooms) {
    // A room whose folder is missing sets the error and is skipped, so a tree may hold only some
    // of the rooms.
    std::error_code error;
    for (fs::recursive_directory_iterator it(fs::path(tree) / room.folder, error), end;
         !error && it != end; it.increment(error))
      if (it->is_regular_file() && is_source(it->path()))
        files.push_back(it->path().lexically_relative(tree).generic_string());
  }
  // Directory order is not fixed, so sorting makes the findings come out by path, and by line
  // within a file, on each run.
  std::sort(files.begin(), files.end());
  for (const std::string &file : files) checker.check_file(file);
  return checker.finish();
}

}  // namespace layering

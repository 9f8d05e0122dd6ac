// The rooms of the source tree, what each stands on, and a reader of the
// #include lines of every source file that reports each include reaching up
// to a room above, sideways to one beside, or into another room's private
// sources.
#pragma once

#include <string>
#include <vector>

namespace layering {

// Floors inside a room: a file under `folder` includes from its own room only
// what lies under `folder` or under one of `stands_on` (paths of the tree).
struct InnerFloor {
  std::string folder;
  std::vector<std::string> stands_on;
};

struct Room {
  std::string name;
  std::string folder;                      // relative to the tree, ending in "/"
  std::vector<std::string> stands_on;      // names of the rooms directly below
  std::vector<std::string> roots;          // include roots of the room's own targets
  std::vector<std::string> private_parts;  // folders no other room includes from
  std::vector<InnerFloor> inner_floors;
  // Tests and benchmarks are the top floor and see everything, private parts
  // included: white-box tests of internal interfaces are theirs to write.
  bool white_box = false;
};

// An include allowed for now although it breaks the rules; each is to go.
struct Exception {
  std::string includer;       // a file, relative to the tree
  std::string target_folder;  // where the included files lie, ending in "/"
};

struct Finding {
  std::string file;  // relative to the tree
  int line;
  std::string text;  // what is wrong
};

const std::vector<Room> &rooms();
const std::vector<Exception> &exceptions();

// Every include under `tree` that breaks the rules and is not excepted, and
// every exception that no longer matches an include.
std::vector<Finding> check_includes(const std::string &tree, const std::vector<Room> &rooms,
                                    const std::vector<Exception> &exceptions);

}  // namespace layering

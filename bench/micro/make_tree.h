// A tree of `folders` folders below `root`, ten to a parent, breadth first:
// the shape the micro benchmarks measure streams on.
#pragma once

#include <sys/stat.h>

#include <deque>
#include <string>

inline void make_tree(const std::string &root, int folders) {
  std::deque<std::string> open{root};
  for (int made = 0; made < folders;) {
    const std::string parent = open.front();
    open.pop_front();
    for (int i = 0; i < 10 && made < folders; ++i, ++made) {
      std::string child = parent + "/" + std::to_string(i);
      mkdir(child.c_str(), 0755);
      open.push_back(std::move(child));
    }
  }
}

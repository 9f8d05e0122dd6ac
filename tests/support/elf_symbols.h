// A shared object's dynamic symbol table and needed libraries, read from the
// file itself (64-bit ELF), so that a test can check what it offers and needs.
#pragma once

#include <set>
#include <string>
#include <vector>

struct DynamicSymbols {
  std::set<std::string> defined;  // global or weak, default visibility
  std::set<std::string> undefined;
  std::vector<std::string> needed;  // DT_NEEDED libraries
};

// Fails the calling test for a file that is no well-formed 64-bit ELF file;
// nothing outside the file's bytes is read, whatever its headers claim.
DynamicSymbols read_dynamic_symbols(const std::string &file);

#include "watch_support.h"

#include "temp_folder.h"

namespace {

size_t occurrences(const std::string &text, const std::string &part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace

bool change_until_reported(ProgramRun &run, const std::string &file, const std::string &expected) {
  size_t before = occurrences(run.out(), expected);
  for (int attempt = 0; attempt < 40; ++attempt) {
    write_file(file);
    if (run.read_until([&] { return occurrences(run.out(), expected) > before; }, 0.25))
      return true;
  }
  return false;
}

std::vector<std::string> records(const std::string &out, char end) {
  std::vector<std::string> result;
  size_t start = 0;
  for (size_t at; (at = out.find(end, start)) != std::string::npos; start = at + 1)
    result.push_back(out.substr(start, at - start));
  return result;
}

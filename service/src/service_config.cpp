/*
 * Reads settings from a text file, one key and one value to a line with # starting a comment, and
 * turns sizes such as 256M into bytes. Values go into the caller's config as lines are read, so an
 * error further down leaves the earlier ones set.
 */
#include "service_config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace service {

bool parse_size(const std::string &text, std::uint64_t &bytes) {
  // The first character must be a digit because stoull also takes leading spaces and a sign, and
  // would wrap "-1" to a huge number.
  if (text.empty() || text.size() > 24 || text[0] < '0' || text[0] > '9') return false;
  std::size_t used = 0;
  unsigned long long value;
  try {
    value = std::stoull(text, &used);
  } catch (...) {
    return false;
  }
  const std::string unit = text.substr(used);
  int shift = 0;
  if (unit == "K" || unit == "k")
    shift = 10;
  else if (unit == "M" || unit == "m")
    shift = 20;
  else if (unit == "G" || unit == "g")
    shift = 30;
  else if (!unit.empty())
    return false;
  // Checked before shifting, so no bits are lost: with G the largest value is 17179869183. 256M
  // becomes 256 << 20 = 268435456.
  if (value == 0 || value > (UINT64_MAX >> shift)) return false;
  bytes = std::uint64_t{value} << shift;
  return true;
}

bool read_config(const std::string &path, bool required, ServiceConfig &config,
                 std::string &error) {
  std::ifstream in(path);
  if (!in) {
    // A missing optional file leaves config as the caller filled it; other open errors are still
    // reported.
    if (!required && errno == ENOENT) return true;
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string key, value, extra;
    if (!(words >> key)) continue;
    const bool one_value = static_cast<bool>(words >> value) && !(words >> extra);
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (!one_value) {
      error = where + "\"" + key + "\" takes one value";
      return false;
    }
    if (key == "keep") {
      if (value.front() != '/') {
        error = where + "keep needs an absolute path";
        return false;
      }
      for (const std::string &kept : config.keep)
        if (kept == value) {
          error = where + "keep " + value + " is given twice";
          return false;
        }
      config.keep.push_back(value);
    } else if (key == "max-size") {
      // Unlike a repeated keep, a repeated max-size is accepted and the last one wins.
      if (!parse_size(value, config.max_bytes)) {
        error = where + "max-size needs a size such as 256M";
        return false;
      }
    } else {
      error = where + "unknown setting \"" + key + "\"";
      return false;
    }
  }
  return true;
}

}  // namespace service

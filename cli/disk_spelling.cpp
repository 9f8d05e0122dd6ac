/*
 * Respells a path one name at a time. Each name is looked up in the folder as spelt so far, so a
 * corrected parent is where the next name is sought.
 */
#include "disk_spelling.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string_view>

#include "composed_form.h"

namespace dirsentry_cli {
namespace {

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c & 0x80) return false;
  return true;
}

bool exists(const std::string &path) {
  struct stat st {};
  // With lstat a link whose target is missing still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

// The entry of `folder` ("" for the current one) whose composed form is that
// of `name`, or `name` itself.
std::string entry_named(const std::string &folder, std::string_view name) {
  std::string given(name);
  if (name.empty() || is_ascii(name) || exists(folder + given)) return given;
  std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(folder.empty() ? "." : folder.c_str()),
                                           closedir);
  if (!dir) return given;
  const std::string wanted = composed_form(given);
  while (const dirent *entry = readdir(dir.get())) {
    std::string_view candidate(entry->d_name);
    // ASCII entries are passed over without the cost of a conversion.
    if (is_ascii(candidate)) continue;
    if (composed_form(std::string(candidate)) == wanted) return std::string(candidate);
  }
  return given;
}

}  // namespace

std::string disk_spelling(const std::string &path) {
  if (is_ascii(path) || exists(path)) return path;
  std::string spelt;
  spelt.reserve(path.size());
  // For "/a/b" the names are "", "a" and "b", and spelt grows as "/", "/a/", "/a/b". The <= allows
  // an empty last name after a final slash.
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    spelt += entry_named(spelt, std::string_view(path).substr(at, end - at));
    if (end < path.size()) spelt += '/';
    at = end + 1;
  }
  return spelt;
}

}  // namespace dirsentry_cli

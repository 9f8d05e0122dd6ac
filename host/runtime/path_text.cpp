/*
 * Turns path texts into canonical absolute paths and into host notation, working on the characters
 * alone except when it asks the system for the current folder. canonical_fs_path strips the
 * volume, makes a relative text absolute and passes it to lexically_canonical. join and
 * host_notation build on paths already in that form, while check_name and write_bounded enforce
 * length limits.
 */
#include "path_text.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace host {
namespace {

constexpr std::string_view kVolume = "Root:";

std::optional<std::string> current_folder() {
  // With a null buffer getcwd allocates one of the needed size by malloc, hence the release with
  // free.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return std::nullopt;
  return std::string(cwd.get());
}

// No empty, "." or ".." component and no final "/": already canonical.
bool is_canonical(std::string_view absolute) {
  if (absolute == "/") return true;
  if (absolute.size() < 2 || absolute.front() != '/' || absolute.back() == '/') return false;
  for (std::size_t start = 1; start <= absolute.size();) {
    const std::size_t slash = std::min(absolute.find('/', start), absolute.size());
    const std::string_view part = absolute.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

std::string lexically_canonical(std::string_view absolute) {
  // Most paths come canonical already; they need no taking apart.
  if (is_canonical(absolute)) return std::string(absolute);
  std::vector<std::string_view> parts;
  while (!absolute.empty()) {
    const std::size_t slash = absolute.find('/');
    const std::string_view part = absolute.substr(0, slash);
    absolute.remove_prefix(slash == std::string_view::npos ? absolute.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root ".." has nothing to remove and is dropped: "/a/../../b" empties parts, ignores
      // the second ".." and yields "/b".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return "/";
  std::string out;
  for (std::string_view part : parts) {
    out.push_back('/');
    out.append(part);
  }
  return out;
}

}  // namespace

std::optional<std::string> canonical_fs_path(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The prefix is removed only when a slash follows; "Root:x" is taken as a relative name.
  if (text.starts_with(kVolume) && text.substr(kVolume.size()).starts_with('/')) {
    text.remove_prefix(kVolume.size());
  }
  if (text.starts_with('/')) return lexically_canonical(text);
  auto cwd = current_folder();
  if (!cwd) return std::nullopt;
  // In the root folder this gives two leading slashes, which lexically_canonical folds into one.
  return lexically_canonical(*cwd + "/" + std::string(text));
}

std::string host_notation(std::string_view fs_path) {
  return std::string(kVolume) + std::string(fs_path);
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out != "/") out.push_back('/');
  out.append(name);
  return out;
}

host_err check_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return HOST_ERR_INVALID;
  }
  return name.size() < HOST_FILENAME_MAX ? HOST_ERR_NONE : HOST_ERR_TOO_LONG;
}

host_err write_bounded(std::string_view text, char *out, std::size_t capacity) {
  // A text of exactly capacity bytes is refused, as the terminator needs one more. capacity must
  // be at least 1.
  if (text.size() >= capacity) {
    out[0] = '\0';
    return HOST_ERR_TOO_LONG;
  }
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return HOST_ERR_NONE;
}

}  // namespace host

#include "mount_table.h"

#include <unistd.h>

#include <cstdlib>

namespace platform::fsevents {

std::string mountinfo_point(const std::string &line, long *id) {
  // "36 35 98:0 /mnt1 /mnt/parent rw,... - ext3 /dev/root rw": id, parent,
  // device, root, mount point, ...
  char *end = nullptr;
  *id = std::strtol(line.c_str(), &end, 10);
  if (end == line.c_str()) return {};
  std::size_t at = 0;
  for (int field = 0; field < 4; ++field) {
    at = line.find(' ', at);
    if (at == std::string::npos) return {};
    ++at;
  }
  std::size_t stop = line.find(' ', at);
  if (stop == std::string::npos) stop = line.size();
  std::string point;
  for (std::size_t i = at; i < stop; ++i) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    if (line[i] == '\\' && i + 3 < stop && octal(line[i + 1]) && octal(line[i + 2]) &&
        octal(line[i + 3])) {
      point += static_cast<char>((line[i + 1] - '0') * 64 + (line[i + 2] - '0') * 8 +
                                 (line[i + 3] - '0'));
      i += 3;
      continue;
    }
    point += line[i];
  }
  return point;
}

void MountTable::read(int fd) {
  std::string text;
  char buf[16 * 1024];
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::map<long, std::string> now;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    long id;
    std::string point = mountinfo_point(text.substr(at, eol - at), &id);
    if (!point.empty()) now.emplace(id, std::move(point));
    at = eol + 1;
  }
  mounted_.clear();
  unmounted_.clear();
  for (auto &[id, point] : now)
    if (!by_id_.count(id)) mounted_.push_back(point);
  for (auto &[id, point] : by_id_)
    if (!now.count(id)) unmounted_.push_back(point);
  by_id_.swap(now);
}

}  // namespace platform::fsevents

/*
 * Splits mountinfo text into lines and fields, and uses them in two ways. MountTable::read
 * compares a fresh parse with the table kept from the previous call, so its two result lists
 * describe only the latest call. mount_point_of keeps no state: it opens the file itself and scans
 * it for one device. Both pass over lines that do not parse.
 */
#include "mount_table.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>

namespace platform::fsevents {
namespace {

// The next space-separated field of `rest`, taken off its front.
std::string_view next_field(std::string_view &rest) {
  const std::size_t stop = rest.find(' ');
  const std::string_view field = rest.substr(0, stop);
  // With no space left, the field is all of `rest`, which becomes empty; further calls then give
  // empty fields, which the caller rejects.
  rest.remove_prefix(stop == std::string_view::npos ? rest.size() : stop + 1);
  return field;
}

template <typename Number>
bool parse_number(std::string_view text, Number &out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be digits: from_chars alone would accept "12x" as 12.
  return error == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// "\040" and the like, as the kernel escapes spaces, tabs, newlines and
// backslashes in paths.
std::string unescaped(std::string_view field) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A first digit of at most 3 keeps the value within a byte. "\040" gives 0 * 64 + 4 * 8 + 0 =
    // 32, a space. A backslash that starts no full escape is copied as it is.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        octal(field[i + 2]) && octal(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::string read_all(int fd) {
  std::string text;
  char buf[16 * 1024];
  // MountTable::read may get the same descriptor again, its offset left at the end by the previous
  // read.
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

template <typename Each>
void for_each_line(std::string_view text, Each each) {
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    each(text.substr(0, eol));
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
  }
}

}  // namespace

bool parse_mountinfo_line(std::string_view line, MountInfoLine &out) {
  // "36 35 98:0 /mnt1 /mnt/parent rw,... - ext3 /dev/root rw": id, parent,
  // major:minor, root, mount point, ...
  std::string_view rest = line;
  const std::string_view id = next_field(rest);
  next_field(rest);  // the parent's id
  const std::string_view numbers = next_field(rest);
  const std::string_view root = next_field(rest);
  const std::string_view point = next_field(rest);
  const std::size_t colon = numbers.find(':');
  unsigned major_number = 0, minor_number = 0;
  if (!parse_number(id, out.id) || colon == std::string_view::npos ||
      !parse_number(numbers.substr(0, colon), major_number) ||
      !parse_number(numbers.substr(colon + 1), minor_number) || root.empty() || point.empty())
    return false;
  out.device = makedev(major_number, minor_number);
  // Unescaped only after the split, or a space within a path would end its field early.
  out.root = unescaped(root);
  out.point = unescaped(point);
  return true;
}

void MountTable::read(int fd) {
  std::map<long, MountInfoLine> now;
  for_each_line(read_all(fd), [&](std::string_view line) {
    MountInfoLine mount;
    if (parse_mountinfo_line(line, mount)) now.emplace(mount.id, std::move(mount));
  });
  // On the first read `by_id_` is empty, so every mount counts as new. If id 36 passes from /a to
  // /b between reads, /a is listed as unmounted and /b as mounted.
  mounted_.clear();
  unmounted_.clear();
  const auto same = [](const std::map<long, MountInfoLine> &table, const MountInfoLine &mount) {
    const auto found = table.find(mount.id);
    return found != table.end() && found->second == mount;
  };
  for (const auto &[id, mount] : now)
    if (!same(by_id_, mount)) mounted_.push_back(mount.point);
  for (const auto &[id, mount] : by_id_)
    if (!same(now, mount)) unmounted_.push_back(mount.point);
  by_id_.swap(now);
}

std::string mount_point_of(dev_t device) {
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const std::string text = read_all(fd);
  close(fd);
  std::string own_root, bound;
  for_each_line(text, [&](std::string_view line) {
    MountInfoLine mount;
    // for_each_line cannot stop early, so once `own_root` is set the remaining lines are skipped
    // unparsed. The first match of each kind wins.
    if (!own_root.empty() || !parse_mountinfo_line(line, mount) || mount.device != device) return;
    if (mount.root == "/")
      own_root = std::move(mount.point);
    else if (bound.empty())
      bound = std::move(mount.point);
  });
  return own_root.empty() ? bound : own_root;
}

}  // namespace platform::fsevents

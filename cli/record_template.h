// --format: a record laid out by the user, printf-like. `%p` the path, `%d`
// the folder it is in, `%f` its name, `%k` the kinds ("created,modified"),
// `%y` the type (file, dir, symlink), `%i` the event id, `%t` the time (UTC,
// ISO 8601), `%w` the watched FOLDER, `%%` a percent sign.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dirsentry_cli {

struct Notification;

class RecordTemplate {
 public:
  // The template, or nothing with `error` set (an unknown directive).
  static std::optional<RecordTemplate> compile(const std::string &text, std::string &error);

  // Appends one record without its end. Paths are escaped as plain output
  // escapes them when `escape`, else kept raw.
  void append(std::string &out, const Notification &n, bool escape) const;

 private:
  struct Piece {
    char directive;    // 0 for literal text
    std::string text;  // the literal text
  };
  std::vector<Piece> pieces_;
};

}  // namespace dirsentry_cli

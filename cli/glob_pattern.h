// Shell-style patterns over slash-separated relative paths: `*` and `?` stay
// inside one name, `[...]` is a set of bytes (`[!...]` or `[^...]` its
// complement), `\` quotes the next byte, and `**` as a whole name spans any
// number of folders (`**/x` is x at any depth, `x/**` everything below x).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dirsentry_cli {

class GlobPattern {
 public:
  // The pattern, or nothing with `error` set (an unmatched bracket, a
  // trailing backslash, an absolute pattern).
  static std::optional<GlobPattern> compile(const std::string &text, std::string &error);

  // Whether the whole of `relative` matches.
  bool matches(std::string_view relative) const;

  // The folder it names when it has no wildcard at all ("build/out"), else empty.
  const std::string &literal() const { return literal_; }
  // The name it stands for at any depth when it is "**/" and one plain name
  // ("**/node_modules"), else empty.
  const std::string &any_depth_name() const { return any_depth_name_; }
  const std::string &text() const { return text_; }

 private:
  enum class Kind { kByte, kAnyByte, kSet, kStar, kAnything, kFolders };
  struct Token {
    Kind kind;
    char byte = 0;
    bool negated = false;
    std::string set;  // the bytes a kSet token matches, ranges expanded
  };

  std::string text_;
  std::string literal_;
  std::string any_depth_name_;
  std::vector<Token> tokens_;
};

}  // namespace dirsentry_cli

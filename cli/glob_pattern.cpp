#include "glob_pattern.h"

namespace dirsentry_cli {
namespace {

bool is_whole_name_double_star(const std::string &text, size_t at) {
  bool starts_name = at == 0 || text[at - 1] == '/';
  bool ends_name = at + 2 == text.size() || text[at + 2] == '/';
  return starts_name && ends_name;
}

}  // namespace

// A default token is a plain byte, and the branches below change its kind. `error` is written on
// failure only.
std::optional<GlobPattern> GlobPattern::compile(const std::string &text, std::string &error) {
  GlobPattern glob;
  glob.text_ = text;
  if (text.empty()) {
    error = "an empty pattern was given";
    return std::nullopt;
  }
  if (text[0] == '/') {
    error = "the pattern '" + text + "' is absolute; patterns match paths relative to each FOLDER";
    return std::nullopt;
  }
  // "build/" names the folder build: paths never end with a slash.
  std::string body = text;
  while (body.size() > 1 && body.back() == '/' && body[body.size() - 2] != '\\') body.pop_back();
  bool wildcard = false;
  std::string literal;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    Token token{Kind::kByte, c, false, {}};
    if (c == '\\') {
      if (++i == body.size()) {
        error = "the pattern '" + text + "' ends with a lone backslash";
        return std::nullopt;
      }
      token.byte = body[i];
    } else if (c == '?') {
      token.kind = Kind::kAnyByte;
    } else if (c == '*' && i + 1 < body.size() && body[i + 1] == '*' &&
               is_whole_name_double_star(body, i)) {
      // "**/" matches no folder or any run of them; a final "**" anything.
      bool folders = i + 2 < body.size();
      token.kind = folders ? Kind::kFolders : Kind::kAnything;
      i += folders ? 2 : 1;
    } else if (c == '*') {
      token.kind = Kind::kStar;
      while (i + 1 < body.size() && body[i + 1] == '*') ++i;
    } else if (c == '[') {
      size_t j = i + 1;
      token.kind = Kind::kSet;
      if (j < body.size() && (body[j] == '!' || body[j] == '^')) token.negated = true, ++j;
      // A "]" in first place is a member rather than the end, so "[]a]" holds "]" and "a".
      size_t first = j;
      for (; j < body.size() && (body[j] != ']' || j == first); ++j) {
        if (j + 2 < body.size() && body[j + 1] == '-' && body[j + 2] != ']') {
          // An int counter, because an unsigned char one would wrap at 255 and never end a range
          // that reaches it. "[a-c]" adds a, b and c; a range written backwards adds nothing.
          for (int b = static_cast<unsigned char>(body[j]);
               b <= static_cast<unsigned char>(body[j + 2]); ++b)
            token.set += static_cast<char>(b);
          j += 2;
        } else {
          token.set += body[j];
        }
      }
      if (j >= body.size()) {
        error = "the pattern '" + text + "' has an unmatched '['";
        return std::nullopt;
      }
      i = j;
    }
    if (token.kind != Kind::kByte) wildcard = true;
    literal += token.byte;
    glob.tokens_.push_back(std::move(token));
  }
  // Quoting is already undone here: "a\*b" has the literal "a*b".
  if (!wildcard) {
    glob.literal_ = literal;
  }
  // "**/name": one plain name at any depth.
  if (glob.tokens_.size() > 1 && glob.tokens_[0].kind == Kind::kFolders) {
    std::string name;
    for (size_t i = 1; i < glob.tokens_.size(); ++i) {
      const Token &t = glob.tokens_[i];
      if (t.kind != Kind::kByte || t.byte == '/') return glob;
      name += t.byte;
    }
    if (name != "." && name != "..") glob.any_depth_name_ = name;
  }
  return glob;
}

// "*.c" on "a.c": the star reaches positions 0 to 3, "." leaves just 2, "c" leaves just 3, which
// is the path's length, so it matches.
bool GlobPattern::matches(std::string_view path) const {
  // reached[i]: the tokens so far match the first i bytes. One pass per token
  // keeps every pattern linear in the path, however many stars it has.
  const size_t n = path.size();
  std::vector<char> reached(n + 1, 0), next(n + 1, 0);
  reached[0] = 1;
  for (const Token &token : tokens_) {
    std::fill(next.begin(), next.end(), 0);
    bool any_before = false;
    for (size_t i = 0; i <= n; ++i) {
      char c = i > 0 ? path[i - 1] : '\0';
      switch (token.kind) {
        case Kind::kByte:
          next[i] = i > 0 && reached[i - 1] && c == token.byte;
          break;
        case Kind::kAnyByte:
          next[i] = i > 0 && reached[i - 1] && c != '/';
          break;
        case Kind::kSet:
          next[i] = i > 0 && reached[i - 1] && c != '/' &&
                    (token.set.find(c) != std::string::npos) != token.negated;
          break;
        case Kind::kStar:
          // Reading next[i - 1], not reached[i - 1], lets the star grow byte by byte within one
          // pass.
          next[i] = reached[i] || (i > 0 && next[i - 1] && c != '/');
          break;
        case Kind::kAnything:
          next[i] = reached[i] || (i > 0 && next[i - 1]);
          break;
        case Kind::kFolders:
          next[i] = reached[i] || (any_before && c == '/');
          break;
      }
      any_before = any_before || reached[i];
    }
    reached.swap(next);
  }
  return reached[n] != 0;
}

}  // namespace dirsentry_cli

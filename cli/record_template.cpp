/*
 * Splits a format string once into pieces, each literal text or one directive letter, then replays
 * them in order for every notification. compile() stops at the first bad directive and yields no
 * template, so append() meets known letters only. A letter added to kDirectives also needs a case
 * in append(), or it is accepted and prints nothing.
 */
#include "record_template.h"

#include <cstring>

#include "event_kinds.h"
#include "record_format.h"
#include "text_escape.h"

namespace dirsentry_cli {
namespace {

constexpr const char kDirectives[] = "pdfkyitw";

// A folder-level path ends with a slash: its folder is the path itself and
// its name is empty.
std::string_view folder_part(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  // "/a/b" gives "/a"; for "/a" the slash at position 0 is the root itself, so "/" is kept rather
  // than an empty string.
  return path.substr(0, slash == 0 ? 1 : slash);
}

std::string_view name_part(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<RecordTemplate> RecordTemplate::compile(const std::string &text, std::string &error) {
  RecordTemplate result;
  std::string literal;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      literal += text[i];
      continue;
    }
    if (i + 1 == text.size()) {
      error = "--format ends with a lone '%' (write %% for a percent sign)";
      return std::nullopt;
    }
    char d = text[++i];
    if (d == '%') {
      literal += '%';
      continue;
    }
    // strchr also finds the terminator of kDirectives, so a NUL after '%' has to be turned away
    // first.
    if (d == '\0' || std::strchr(kDirectives, d) == nullptr) {
      error = "--format has an unknown directive '%" + std::string(1, d) +
              "' (known: %p %d %f %k %y %i %t %w %%)";
      return std::nullopt;
    }
    // Pending text goes in ahead of the directive to keep the order: "%f: %k" becomes f, ": ", k.
    if (!literal.empty()) result.pieces_.push_back({0, std::move(literal)});
    // A moved-from string has no specified value, so it is emptied before reuse.
    literal.clear();
    result.pieces_.push_back({d, {}});
  }
  if (!literal.empty()) result.pieces_.push_back({0, std::move(literal)});
  return result;
}

void RecordTemplate::append(std::string &out, const Notification &n, bool escape) const {
  auto append_path = [&](std::string_view path) {
    if (escape)
      append_plain_escaped(out, path);
    else
      out.append(path);
  };
  for (const Piece &piece : pieces_) {
    switch (piece.directive) {
      case 0:
        out += piece.text;
        break;
      case 'p':
        append_path(n.path);
        break;
      case 'd':
        append_path(folder_part(n.path));
        break;
      case 'f':
        append_path(name_part(n.path));
        break;
      case 'k':
        out += kind_names(n.flags, ",");
        break;
      case 'y':
        out += item_type(n.flags);
        break;
      case 'i':
        out += std::to_string(n.id);
        break;
      case 't':
        append_utc_time(out, n.time);
        break;
      case 'w':
        append_path(n.watch);
        break;
    }
  }
}

}  // namespace dirsentry_cli

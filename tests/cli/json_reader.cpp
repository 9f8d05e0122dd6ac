/*
 * Reads back the JSON records the program prints, strictly enough that a malformed record fails a
 * test instead of being patched up. parse_flat_object drives a Reader over one object whose values
 * are strings or true, and yields a map of names to text, or nothing at the first error.
 * exact_value then looks a member up in that map, preferring its base64 twin, which decode_base64
 * turns back into the raw bytes.
 */
#include "json_reader.h"

#include <cstdint>

namespace {

// Code points below 0x80 take one byte; larger ones are split into groups of six bits behind a
// lead byte. For 0xe9, the top bits 3 give 0xc3 and the low six bits 0x29 give 0xa9.
void append_utf8(std::string &out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | code >> 12);
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | code >> 18);
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

// A cursor over text it does not own, so the string must outlive it. The position never passes the
// end of the text, which the size arithmetic in hex4 and the compare in literal rely on.
struct Reader {
  const std::string &text;
  size_t at = 0;

  void skip_space() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  }
  bool take(char c) {
    skip_space();
    if (at < text.size() && text[at] == c) return ++at, true;
    return false;
  }
  // On a mismatch only spaces have been passed, so the caller can try another kind of value at the
  // same place, as parse_flat_object does with true and then a string.
  bool literal(std::string_view word) {
    skip_space();
    if (text.compare(at, word.size(), word) != 0) return false;
    at += word.size();
    return true;
  }
  std::optional<uint32_t> hex4() {
    if (text.size() - at < 4) return std::nullopt;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text[at++];
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return value;
  }
  std::optional<std::string> string() {
    if (!take('"')) return std::nullopt;
    std::string out;
    while (at < text.size()) {
      char c = text[at++];
      if (c == '"') return out;
      // A raw control byte inside a string is invalid JSON, so a newline the program failed to
      // escape is caught here.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;  // must be escaped
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at >= text.size()) return std::nullopt;
      switch (char e = text[at++]) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          std::optional<uint32_t> code = hex4();
          if (!code) return std::nullopt;
          append_utf8(out, *code);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }
};

}  // namespace

std::optional<std::map<std::string, std::string>> parse_flat_object(const std::string &text) {
  Reader r{text};
  std::map<std::string, std::string> object;
  if (!r.take('{')) return std::nullopt;
  if (r.take('}')) return object;
  do {
    std::optional<std::string> name = r.string();
    if (!name || !r.take(':')) return std::nullopt;
    // The bare word true is stored as the text "true", so the map does not tell it from a quoted
    // one.
    std::optional<std::string> value = r.literal("true") ? "true" : r.string();
    // A name given twice is refused: emplace reports that the key was already there.
    if (!value || !object.emplace(*name, *value).second) return std::nullopt;
  } while (r.take(','));
  if (!r.take('}')) return std::nullopt;
  r.skip_space();
  // Anything but spaces or tabs after the closing brace is an error, a newline included.
  if (r.at != text.size()) return std::nullopt;
  return object;
}

// Each four characters make 24 bits, that is three bytes less one per padding sign. "Zg==" gives
// 25 and 32, so the group is 0x660000 and only its top byte, f, is written.
std::optional<std::string> decode_base64(const std::string &text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t group = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      group <<= 6;
      // Padding is accepted only as the third or fourth character of the last group; elsewhere the
      // sign is not in the alphabet and the text is refused. A letter after padding, as in "Zg=v",
      // is refused too.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
        continue;
      }
      size_t v = alphabet.find(c);
      if (v == std::string::npos || pad > 0) return std::nullopt;
      group |= static_cast<uint32_t>(v);
    }
    out += static_cast<char>(group >> 16);
    if (pad < 2) out += static_cast<char>((group >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(group & 0xff);
  }
  return out;
}

// The _bytes member comes first because the plain one cannot carry bytes that are not UTF-8. Bad
// base64 or an absent member gives a marker text, so a failed comparison shows which it was.
std::string exact_value(const std::map<std::string, std::string> &object, const std::string &name) {
  if (auto it = object.find(name + "_bytes"); it != object.end())
    return decode_base64(it->second).value_or("<bad base64>");
  auto it = object.find(name);
  return it == object.end() ? "<missing>" : it->second;
}

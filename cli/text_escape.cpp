/*
 * Appends paths to a caller's string as plain text, message text, JSON or base64, without clearing
 * what it holds. The message and JSON forms and the validity check walk the bytes by one UTF-8
 * decoder, which reports 0 for a bad byte; they then deal with that single byte and try again at
 * the next. Plain text and base64 work on raw bytes and need no decoding.
 */
#include "text_escape.h"

#include <algorithm>
#include <cstdint>

namespace dirsentry_cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Always two digits, so the escape has a fixed width: 0x0b gives "0b" after the prefix.
void append_hex_byte(std::string &out, const char *prefix, unsigned char byte) {
  out += prefix;
  out += kHex[byte >> 4];
  out += kHex[byte & 0xf];
}

// Length of the valid UTF-8 sequence at bytes[at], or 0 when the byte there
// does not start one (overlong forms, surrogates and values past U+10FFFF are
// invalid).
size_t utf8_sequence_length(std::string_view bytes, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length;
  // The smallest code point that needs this length; a smaller result is an overlong form. The
  // bytes c0 80 decode to 0, below 0x80, and are refused.
  uint32_t min;
  uint32_t code;
  if ((lead & 0xe0) == 0xc0) {
    length = 2, min = 0x80, code = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, min = 0x800, code = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
  // inside the view.
  if (bytes.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = byte(at + i);
    if ((next & 0xc0) != 0x80) return 0;
    // Each following byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
    code = (code << 6) | (next & 0x3f);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

}  // namespace

void append_plain_escaped(std::string &out, std::string_view bytes) {
  const auto plain = [](char c) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be escaped as control
    // bytes without this cast.
    auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte != 0x7f && c != '\\';
  };
  for (auto at = bytes.begin(); at != bytes.end();) {
    // What needs no escape goes in as one run: most paths are a single one.
    const auto run_end = std::find_if_not(at, bytes.end(), plain);
    out.append(at, run_end);
    if (run_end == bytes.end()) break;
    const char c = *run_end;
    at = run_end + 1;
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        append_hex_byte(out, "\\x", static_cast<unsigned char>(c));
    }
  }
}

void append_message_escaped(std::string &out, std::string_view bytes) {
  for (size_t at = 0; at < bytes.size();) {
    size_t length = utf8_sequence_length(bytes, at);
    if (length == 0) {
      append_hex_byte(out, "\\x", static_cast<unsigned char>(bytes[at]));
      ++at;
      continue;
    }
    // A backslash in the name is doubled here, so a name that spells out \xff in letters stays
    // distinct from one holding the byte 0xff.
    append_plain_escaped(out, bytes.substr(at, length));
    at += length;
  }
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size();) {
    size_t length = utf8_sequence_length(bytes, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

void append_json_string(std::string &out, std::string_view bytes) {
  out += '"';
  for (size_t at = 0; at < bytes.size();) {
    size_t length = utf8_sequence_length(bytes, at);
    if (length == 0) {
      // One replacement for each bad byte: a lone e2 82 at the end becomes two of them.
      out += "\xef\xbf\xbd";  // U+FFFD
      ++at;
      continue;
    }
    char c = bytes[at];
    auto byte = static_cast<unsigned char>(c);
    if (length > 1) {
      out.append(bytes.substr(at, length));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20) {
      append_hex_byte(out, "\\u00", byte);
    } else {
      out += c;
    }
    at += length;
  }
  out += '"';
}

void append_base64(std::string &out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t at = 0;
  // Through unsigned char first, or a negative char would spread its sign bits over the whole
  // group.
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  // The subtraction cannot wrap, since the position moves by three only while three bytes remain.
  for (; bytes.size() - at >= 3; at += 3) {
    uint32_t group = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(group >> shift) & 0x3f];
  }
  size_t rest = bytes.size() - at;
  if (rest == 0) return;
  // Missing bytes count as zero bits and padding fills the group to four characters: "M" gives
  // "TQ==" and "Ma" gives "TWE=".
  uint32_t group = byte(at) << 16 | (rest == 2 ? byte(at + 1) << 8 : 0);
  out += kAlphabet[(group >> 18) & 0x3f];
  out += kAlphabet[(group >> 12) & 0x3f];
  out += rest == 2 ? kAlphabet[(group >> 6) & 0x3f] : '=';
  out += '=';
}

}  // namespace dirsentry_cli

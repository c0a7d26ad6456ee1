/*
 * Builds JSON text by appending to a string, and replaces invalid UTF-8 on the way. ValidUtf8 and
 * AppendJsonString share one decoder, so they agree on which bytes are invalid; the first writes
 * U+FFFD as raw bytes, the second as an escape. In the object writer the opening brace is there
 * from construction, each member method calls beginMember before appending its value, and Finish
 * closes the object and moves the text out, so it must come last.
 */
#include "host/frames/json_writer.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <utility>

namespace tarnvik::frames {
namespace {

// Length of the valid UTF-8 sequence of two or more bytes starting at s[i], or 0 when the
// byte there does not start one. Overlong forms, surrogates and code points above U+10FFFF
// are invalid, as in every strict decoder.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  // Positions past the end read as 0, which no continuation range accepts, so a sequence cut off
  // by the end of the text is rejected without a separate length check.
  auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  auto cont = [](unsigned b, unsigned lo = 0x80, unsigned hi = 0xBF) { return b >= lo && b <= hi; };
  const unsigned b0 = at(0);
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0, a second byte below A0 would encode a value under U+0800, which fits in two bytes;
    // after ED, one above 9F would be a surrogate.
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(at(1), lo, hi) && cont(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 needs 90 or more to reach U+10000, and F4 8F BF BF is already U+10FFFF.
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(at(1), lo, hi) && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

// True for ASCII bytes copied without escaping.
constexpr std::array<bool, 128> kPlainAscii = [] {
  // Entries start false, so bytes below 0x20 stay marked for escaping; 0x7F falls inside the loop
  // and counts as plain.
  std::array<bool, 128> t{};
  for (std::size_t c = 0x20; c < 128; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t n = utf8SequenceLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is consumed, so the byte after a bad lead is examined afresh and may itself
      // be valid.
      ++i;
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Enough when nothing is escaped; an escape can turn one byte into six, and the string then
  // grows as needed.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the longest run that needs no escaping in one go.
    std::size_t run = i;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c >= 0x80 || !kPlainAscii[c]) break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;

    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A result of 3 proves that i + 1 and i + 2 are inside the text. The mask 0xFE drops the
      // lowest bit, so one test matches both E2 80 A8 and E2 80 A9.
      const std::size_t n = utf8SequenceLength(text, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
        // Line and paragraph separators end a JavaScript string literal.
        out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(text.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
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
      default:  // other control bytes and the HTML-sensitive <, >, &
        out += "\\u00";
        // For '<', 0x3C, the two digits are 3 and c.
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
    }
    ++i;
  }
  out.push_back('"');
}

std::string JsonString(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

void JsonObjectWriter::beginMember(std::string_view key) {
  if (!empty_) out_.push_back(',');
  empty_ = false;
  AppendJsonString(out_, key);
  out_.push_back(':');
}

JsonObjectWriter& JsonObjectWriter::String(std::string_view key, std::string_view value) {
  beginMember(key);
  AppendJsonString(out_, value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Int(std::string_view key, std::int64_t value) {
  beginMember(key);
  // The longest value, INT64_MIN, takes 20 characters, so the conversion cannot run out of room.
  // No terminator is written, hence the append up to `end`.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Bool(std::string_view key, bool value) {
  beginMember(key);
  out_ += value ? "true" : "false";
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Null(std::string_view key) {
  beginMember(key);
  out_ += "null";
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Strings(std::string_view key,
                                            std::span<const std::string> values) {
  beginMember(key);
  out_.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out_.push_back(',');
    AppendJsonString(out_, values[i]);
  }
  out_.push_back(']');
  return *this;
}

std::string JsonObjectWriter::Finish() {
  out_.push_back('}');
  return std::move(out_);
}

}  // namespace tarnvik::frames

/*
 * Copies a JSON text while tracking whether the position is inside a string, and swaps what cannot
 * be decoded there for U+FFFD. RepairStrings drives the copy: backslashes go to escapedUnit, which
 * reads surrogate escapes, and bytes from 0x80 up go to ValidUtf8Sequence. No state outlives a
 * call.
 */
#include "pkg/plugin/json/internal/json_sanitize.h"

#include <cstdint>

namespace tarnvik::plugin::json_internal {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The code unit of a \uXXXX escape at the start of `s`, or -1 when `s` does not start with one.
int escapedUnit(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const char c = s[i];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    // The digits d83d give 13, 216, 3459 and then 55357, which is 0xD83D, a high surrogate.
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::size_t ValidUtf8Sequence(std::string_view s) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (at(1) < lo || at(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return n;
}

bool RepairStrings(std::string_view text, std::string& out) {
  // `text` must not view `out`, which is emptied before the first read.
  out.clear();
  out.reserve(text.size() + text.size() / 8);
  bool changed = false;
  bool inString = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!inString) {
      // Outside strings every byte stays, valid or not.
      if (c == '"') inString = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '\\') {
      const std::string_view rest = text.substr(i);
      const int unit = escapedUnit(rest);
      // rest.substr(6) cannot throw: the left side is tested first, and a high surrogate there
      // means that `rest` holds at least six bytes.
      if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(rest.substr(6)))) {
        out.append(rest.substr(0, 12));  // a proper pair
        i += 12;
      } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
        out.append(kReplacement);
        changed = true;
        i += 6;
      } else {
        // Any other escape: the backslash and the byte it escapes stay for the parser to judge.
        out.append(rest.substr(0, 2));
        // Stepping over both bytes keeps an escaped quote from ending the string; a backslash that
        // ends the text goes alone.
        i += rest.size() >= 2 ? 2 : 1;
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
      continue;
    }
    const std::size_t n = ValidUtf8Sequence(text.substr(i));
    if (n == 0) {
      out.append(kReplacement);
      changed = true;
      // Moves on by one byte only: E2 82 before a closing quote yields two replacements, and the
      // quote still ends the string.
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return changed;
}

}  // namespace tarnvik::plugin::json_internal

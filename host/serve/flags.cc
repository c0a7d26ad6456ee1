#include "host/serve/flags.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstdio>
#include <utility>

namespace tarnvik::serve {

namespace {

constexpr std::string_view kStandaloneName = "standalone";
constexpr std::string_view kStandaloneHelp = "should this run standalone";

std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// Decodes one UTF-8 sequence at the start of `s` (not empty). Returns the code point and
// its length, or length 0 when the first byte does not begin a valid, shortest-form
// sequence of a code point outside the surrogates.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  char32_t r;
  char32_t min;
  if (b0 < 0x80) return {b0, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < len) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, len};
}

// Code points that have a glyph in the C library's tables but are still invisible or
// ambiguous on a terminal: no-break spaces, format controls and private use.
bool invisible(char32_t r) {
  static constexpr std::array<std::pair<char32_t, char32_t>, 26> kRanges{{
      {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x180E, 0x180E},   {0x2007, 0x2007},   {0x200B, 0x200F},   {0x202A, 0x202F},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
  }};
  for (const auto& [lo, hi] : kRanges) {
    if (r >= lo && r <= hi) return true;
  }
  return false;
}

bool printable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (invisible(r)) return false;
  // The C.UTF-8 tables know which code points are assigned and which are spaces. Where
  // the locale is missing, everything not listed above counts as printable.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return true;
  return iswgraph_l(static_cast<wint_t>(r), utf8) != 0;
}

void appendHex(std::string& out, const char* format, unsigned value) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, format, value);
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string QuoteValue(std::string_view value) {
  std::string out = "\"";
  while (!value.empty()) {
    auto [r, len] = decodeRune(value);
    if (len == 0) {
      appendHex(out, "\\x%02x", static_cast<unsigned char>(value[0]));
      value.remove_prefix(1);
      continue;
    }
    const std::string_view bytes = value.substr(0, len);
    value.remove_prefix(len);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      out += bytes;
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            appendHex(out, "\\x%02x", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            appendHex(out, "\\u%04x", static_cast<unsigned>(r));
          } else {
            appendHex(out, "\\U%08x", static_cast<unsigned>(r));
          }
      }
    }
  }
  out += '"';
  return out;
}

std::string UsageText(std::string_view program) {
  std::string out = "Usage of ";
  out += program;
  out += ":\n  -";
  out += kStandaloneName;
  out += "\n    \t";
  out += kStandaloneHelp;
  out += '\n';
  return out;
}

CommandLine ParseCommandLine(std::span<const std::string> args) {
  CommandLine result;
  const std::string_view program = args.empty() ? std::string_view() : args[0];
  auto fail = [&](std::string line) {
    result.exitStatus = 2;
    result.message = std::move(line) + "\n" + UsageText(program);
    return result;
  };

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends the options
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name != kStandaloneName) {
      if (name == "help" || name == "h") {
        result.exitStatus = 0;
        result.message = UsageText(program);
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      result.standalone = true;
      continue;
    }
    const auto parsed = parseBool(*value);
    if (!parsed) {
      return fail("invalid boolean value " + QuoteValue(*value) + " for -" + std::string(name) +
                  ": parse error");
    }
    result.standalone = *parsed;
  }
  return result;
}

}  // namespace tarnvik::serve

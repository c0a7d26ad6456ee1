// Helpers shared by the JSON reader and the chunk reader: the number grammar that simdjson's
// on-demand API does not check (by the one number scanner, host/records/decimal.h), key
// matching, kind names, the mismatch text and a full validating walk.
//
// On-demand only checks what is visited, so every value that is not decoded must still be
// walked through `WalkValue`. Stateless, thread-safe.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "host/records/decimal.h"

namespace tarnvik::plugin::json_internal {

namespace od = simdjson::ondemand;

// Deeper nesting is refused rather than walked: the walk recurses, and our worker threads
// must not run out of stack on a hostile answer.
inline constexpr int kMaxDepth = 512;

// The length of the JSON number -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? at the start of
// `text`, or 0 when `text` does not start with a complete one ("1." and "-" do not). Inline:
// the chunk reader calls it for every number cell.
[[nodiscard]] inline std::size_t NumberPrefix(std::string_view s) noexcept {
  return ScanNumber<NumberGrammar::kJson>(s).length;
}

// True when `text` is exactly one JSON number.
[[nodiscard]] inline bool IsJsonNumber(std::string_view text) noexcept {
  return !text.empty() && NumberPrefix(text) == text.size();
}

// JSON's four white-space bytes.
[[nodiscard]] inline bool IsJsonSpace(char c) noexcept {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// True when `text` holds JSON white space only.
[[nodiscard]] inline bool IsBlank(std::string_view text) noexcept {
  for (const char c : text) {
    if (!IsJsonSpace(c)) return false;
  }
  return true;
}

// A raw on-demand token without the white space that runs up to the next structural byte.
[[nodiscard]] inline std::string_view TrimTrailingSpace(std::string_view token) noexcept {
  std::size_t n = token.size();
  while (n > 0) {
    if (!IsJsonSpace(token[n - 1])) break;
    --n;
  }
  return token.substr(0, n);
}

// The one rule by which every reader here matches a key to its members: the index of the key
// that equals `key` exactly, else of the first key equal to it ignoring ASCII letter case; -1
// when none matches.
[[nodiscard]] int MatchKey(std::span<const std::string_view> keys, std::string_view key) noexcept;

// "object", "array", "number", "string", "bool" or "null".
[[nodiscard]] std::string_view KindName(od::json_type t) noexcept;

// "cannot decode <found> into <where> of type <type>": the text of every value of the wrong
// kind, `found` as `KindName` names it.
[[nodiscard]] std::string MismatchText(std::string_view found, std::string_view where,
                                       std::string_view type);
// The `where` of a record member: member "<key>".
[[nodiscard]] std::string MemberWhere(std::string_view key);

// Checks the value completely (structure, escapes, number grammar, literals) and consumes it.
// `depth` is the nesting depth of `v` itself.
[[nodiscard]] simdjson::error_code WalkValue(od::value v, int depth) noexcept;

// Checks a whole document: one value followed by nothing else. `json` must carry the padding
// simdjson asks for (`capacity` - `len` >= SIMDJSON_PADDING).
[[nodiscard]] simdjson::error_code WalkDocument(od::parser& parser, const char* json,
                                                std::size_t len, std::size_t capacity) noexcept;

// "invalid JSON: <cause>", the text every syntax failure carries.
[[nodiscard]] std::string SyntaxError(simdjson::error_code e);

}  // namespace tarnvik::plugin::json_internal

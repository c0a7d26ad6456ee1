// Makes the strings of a JSON text acceptable the way a lenient decoder reads them: inside
// strings, each byte that is not part of a valid UTF-8 sequence becomes U+FFFD, and so does
// each \u escape of a lone surrogate. Nothing outside strings changes, so a text that is not
// JSON stays exactly as broken as it was.
//
// Meant for the slow path only: call it after a strict parse has failed on encoding or on a
// string, and parse the result again. Stateless, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnvik::plugin::json_internal {

// The length of the valid UTF-8 sequence at the start of `s` (non-empty), or 0 when its first
// byte does not start one within `s`: overlong forms, surrogates and values past U+10FFFF are
// invalid, as simdjson has them. ASCII bytes are sequences of one.
[[nodiscard]] std::size_t ValidUtf8Sequence(std::string_view s);

// Writes the repaired text to `out` and returns true when anything had to change; returns
// false (and leaves `out` unspecified) when `text` needs no repair.
[[nodiscard]] bool RepairStrings(std::string_view text, std::string& out);

}  // namespace tarnvik::plugin::json_internal

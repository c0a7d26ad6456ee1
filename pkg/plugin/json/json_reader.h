// The JSON reader for records and maps of text.
//
// Rules: the whole document must be valid JSON before anything is stored; empty or cut-off
// input fails. Into a record, a key goes to the member whose key is exactly equal, else to
// the first member whose key matches ignoring ASCII letter case; other keys are skipped; of a
// repeated key the last value wins; null leaves a member unchanged. A value of the wrong kind
// is not stored, decoding goes on, and the first such mismatch is the result, as a message
// naming the kind found, the expected type and the member's key. Strings are read as a
// lenient decoder reads them: invalid UTF-8 and lone surrogate escapes become U+FFFD.
// Stateless, thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "host/records/records.h"
#include "host/records/result.h"

namespace tarnvik::plugin {

// One member of a record: its JSON key and where its value goes.
struct JsonMember {
  std::string_view key;
  std::variant<std::string*, bool*, std::int64_t*, double*> target;
};

// Decodes the object `json` into `members`. Returns true when stored, false when the document
// is the literal null (nothing stored). A document that is neither an object nor null is a
// mismatch of the record as a whole.
[[nodiscard]] Result<bool> DecodeRecord(std::string_view json, std::span<const JsonMember> members);

// Decodes an object whose values are all strings. Keys are stored exactly; null is stored as
// the empty text; the literal null document gives an empty map. A value of another kind is
// stored as the empty text and its mismatch becomes the error once decoding is done.
[[nodiscard]] Result<StringMap> DecodeStringMap(std::string_view json);

}  // namespace tarnvik::plugin

// Compact JSON texts for the metadata Grafana reads (labels, display config, frame meta) and
// for the host log's records.
//
// Output has no white space. Strings are escaped the way Grafana's own writer escapes them,
// so the texts compare equal byte for byte: quote and backslash with a backslash; \n, \r and
// \t as such; every other byte below 0x20 as \u00XX (lowercase hex); "<", ">" and "&" as
// \u003c, \u003e and \u0026 so the text is safe inside HTML; U+2028 and U+2029 as \u2028 and
// \u2029 so it is safe inside JavaScript; every byte that is not part of a valid UTF-8
// sequence as \ufffd. Everything else, including 0x7F and valid non-ASCII, is copied as is.
//
// Stateless functions are thread-safe; a `JsonObjectWriter` belongs to one thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnvik::frames {

// Appends `text` to `out` as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view text);

// `text` as a quoted, escaped JSON string.
[[nodiscard]] std::string JsonString(std::string_view text);

// `text` with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD, for
// texts that must be valid UTF-8 on the wire (protocol string fields).
[[nodiscard]] std::string ValidUtf8(std::string_view text);

// Writes one JSON object, members in the order they are added. The caller chooses the order
// (Grafana expects sorted keys; a std::map already iterates in ascending byte order) and
// keeps keys unique. Each method has its own name so that a string literal never turns into
// a bool through overload resolution.
//
//   std::string text = JsonObjectWriter().String("host", "a").Int("n", 3).Finish();
class JsonObjectWriter {
 public:
  JsonObjectWriter() : out_("{") {}

  JsonObjectWriter& String(std::string_view key, std::string_view value);
  JsonObjectWriter& Int(std::string_view key, std::int64_t value);
  JsonObjectWriter& Bool(std::string_view key, bool value);
  JsonObjectWriter& Null(std::string_view key);
  JsonObjectWriter& Strings(std::string_view key, std::span<const std::string> values);

  // The finished text; the writer is spent afterwards.
  [[nodiscard]] std::string Finish();

 private:
  void beginMember(std::string_view key);

  std::string out_;
  bool empty_ = true;
};

}  // namespace tarnvik::frames

// The time offset parser, the SQL macros and the display-name template, each against a
// small reference written here from their documented rules.
//
// Head byte % 4 picks the piece: 0 the offset text, 1 the SQL with "$from"/"$to", 2 the
// display name with fuzzer-made tags, 3 a plain replace-all with fuzzer-made patterns.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/plugin/builders.h"
#include "pkg/plugin/exchange.h"
#include "pkg/plugin/replace_all.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarnvik::fuzz {
namespace {

// A signed decimal count: optional sign, at least one digit, nothing else, within 64 bits.
std::optional<std::int64_t> referenceCount(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > (static_cast<__int128>(1) << 63)) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

void checkOffset(std::string_view text) {
  const Result<std::int64_t> got = plugin::parseTimeOffset(text);
  const std::string legal = "Please enter a legal time offset like 1s/1m/1h/1d.";
  const std::string unit =
      "Unsupported time unit, please enter a legal time offset like 1s/1m/1h/1d.";
  if (text.size() < 2) {
    FuzzCheck(got && *got == 0, "a text shorter than two bytes is not offset 0");
    return;
  }
  const auto count = referenceCount(text.substr(0, text.size() - 1));
  if (!count) {
    FuzzCheck(!got && got.error().message == legal, "an illegal count was not refused");
    return;
  }
  __int128 per = 0;
  switch (text.back()) {
    case 'd':
      per = 86'400'000;
      break;
    case 'h':
      per = 3'600'000;
      break;
    case 'm':
      per = 60'000;
      break;
    case 's':
      per = 1'000;
      break;
    default:
      FuzzCheck(!got && got.error().message == unit, "an unknown unit was not refused");
      return;
  }
  const __int128 millis = *count * per;
  if (millis > INT64_MAX || millis < INT64_MIN) {
    FuzzCheck(!got && got.error().message == legal, "an overflowing offset was not refused");
    return;
  }
  FuzzCheck(got && *got == static_cast<std::int64_t>(millis), "offset differs from the reference");
}

// Replaces, scanning once left to right, the first of `patterns` (longest first) that starts
// at each position; text put in is never scanned again.
std::string referenceReplace(std::string_view text,
                             const std::vector<std::pair<std::string, std::string>>& patterns) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& p : patterns) {
      if (!p.first.empty() && text.substr(i).starts_with(p.first) &&
          (best == nullptr || p.first.size() > best->first.size())) {
        best = &p;
      }
    }
    if (best != nullptr) {
      out += best->second;
      i += best->first.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

void checkMacros(Input& in) {
  const auto from = static_cast<std::int64_t>(in.U64());
  const auto to = static_cast<std::int64_t>(in.U64());
  const std::string_view sql = in.Rest();
  std::string got(sql);
  plugin::ReplaceAll(got, "$from", std::to_string(from));
  plugin::ReplaceAll(got, "$to", std::to_string(to));
  const std::string want =
      referenceReplace(sql, {{"$from", std::to_string(from)}, {"$to", std::to_string(to)}});
  FuzzCheck(got == want, "macro substitution differs from the reference");
}

// Tag names of letters and values of one or more digits: no value can complete a pattern, so
// the order in which the template replaces them cannot matter and a single scan is the
// reference.
void checkDisplayName(Input& in) {
  FieldLabels tags;
  const int count = in.Byte() % 5;
  for (int t = 0; t < count; ++t) {
    std::string name, value;
    const std::uint8_t shape = in.Byte();
    for (int i = 0; i < shape % 4; ++i) name += "abh"[in.Byte() % 3];
    // Never empty: cutting a pattern out could join its neighbours into a new one.
    for (int i = 0; i <= (shape >> 2) % 4; ++i) value += static_cast<char>('0' + in.Byte() % 10);
    tags[name] = value;
  }
  const std::string column = in.Text(8);
  const std::string_view alias = in.Rest();
  const std::string got = plugin::DisplayName(alias, tags, column);
  if (alias.empty()) {
    FuzzCheck(got == column, "an empty alias does not give the column name");
    return;
  }
  std::vector<std::pair<std::string, std::string>> patterns;
  for (const auto& [k, v] : tags) patterns.emplace_back("$tag_" + k, v);
  // "$field_name" is replaced last, after every tag; no tag pattern can overlap it.
  std::string want = referenceReplace(alias, patterns);
  want = referenceReplace(want, {{"$field_name", column}});
  FuzzCheck(got == want, "display name differs from the reference");
}

void checkReplaceAll(Input& in) {
  const std::string from = in.Text(4);
  const std::string to = in.Text(8);
  const std::string_view text = in.Rest();
  std::string got(text);
  plugin::ReplaceAll(got, from, to);
  FuzzCheck(got == (from.empty() ? std::string(text) : referenceReplace(text, {{from, to}})),
            "replace-all differs from the reference");
}

}  // namespace
}  // namespace tarnvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnvik::fuzz;
  Input in(data, size);
  switch (in.Byte() % 4) {
    case 0:
      checkOffset(in.Rest());
      break;
    case 1:
      checkMacros(in);
      break;
    case 2:
      checkDisplayName(in);
      break;
    default:
      checkReplaceAll(in);
      break;
  }
  return 0;
}

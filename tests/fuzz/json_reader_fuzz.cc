// The JSON reader for records and string maps.
//
// Head byte even: the rest of the input goes to both decoders as it is (sanitizer checks
// only). Head byte odd: the input describes a document (member keys, document keys with their
// spelling, values, white space), which is written out as JSON, decoded, and compared with a
// small reference of the key rules: a document key goes to the member with exactly that key,
// else to the first member equal to it ignoring ASCII letter case; null leaves a member as it
// was; a value of the wrong kind is not stored and the first one becomes the error; of a
// repeated key the last value wins. String maps keep keys exactly, null and wrong kinds as "".
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pkg/plugin/json/json_reader.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarnvik::fuzz {
namespace {

using plugin::JsonMember;

// Keys that differ in ASCII case, in non-ASCII case (not folded), in length and by a space.
constexpr const char* kKeys[] = {"a",   "A",        "ab",       "aB",    "Ab",    "b",
                                 "B",   "\xc3\xa9", "\xc3\x89", "alias", "ALIAS", "Alias",
                                 "x y", "",         "offset",   "OffSet"};
constexpr std::size_t kKeyCount = std::size(kKeys);

// The key as JSON, each byte chosen plain or as a \u escape by the bits of `style`.
std::string keyJson(std::string_view key, std::uint8_t style) {
  std::string out = "\"";
  if ((style & 0x80) != 0 && key == "\xc3\xa9") return "\"\\u00e9\"";
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80 && (style >> (i % 7) & 1)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Number {
  const char* text;
  std::optional<std::int64_t> asInt;  // when it is a plain integer in range
  bool finite;                        // when it fits a double
};
constexpr Number kNumbers[] = {
    {"0", 0, true},
    {"-0", 0, true},
    {"42", 42, true},
    {"-9223372036854775808", INT64_MIN, true},
    {"9223372036854775808", std::nullopt, true},
    {"1.5", std::nullopt, true},
    {"2e3", std::nullopt, true},
    {"1E400", std::nullopt, false},
    {"-1e400", std::nullopt, false},
    {"1e-400", std::nullopt, true},
    {"0.1", std::nullopt, true},
};

struct Str {
  const char* json;
  const char* value;
};
constexpr Str kStrings[] = {{"\"\"", ""},
                            {"\"v\"", "v"},
                            {"\"x\\\"y\"", "x\"y"},
                            {"\"\\u00e9\"", "\xc3\xa9"},
                            {"\"tab\\t\\/\"", "tab\t/"},
                            {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"}};

enum class Kind { kNull, kString, kBool, kNumber, kArray, kObject };
constexpr const char* kKindNames[] = {"null", "string", "bool", "number", "array", "object"};

struct Value {
  Kind kind = Kind::kNull;
  std::string json;
  std::string text;   // a string's value; a number's text
  bool flag = false;  // a boolean's value
  Number number{};    // a number's reading
};

Value value(Input& in) {
  Value v;
  const std::uint8_t b = in.Byte();
  v.kind = static_cast<Kind>(b % 6);
  switch (v.kind) {
    case Kind::kNull:
      v.json = "null";
      break;
    case Kind::kString: {
      const Str& s = kStrings[(b >> 3) % std::size(kStrings)];
      v.json = s.json;
      v.text = s.value;
      break;
    }
    case Kind::kBool:
      v.flag = (b & 8) != 0;
      v.json = v.flag ? "true" : "false";
      break;
    case Kind::kNumber:
      if (b & 8) {
        const auto n = static_cast<std::int64_t>(in.U64());
        v.text = std::to_string(n);
        v.number = {nullptr, n, true};
      } else {
        v.number = kNumbers[(b >> 4) % std::size(kNumbers)];
        v.text = v.number.text;
      }
      v.json = v.text;
      break;
    case Kind::kArray:
      v.json = (b & 8) ? "[]" : "[1, {\"a\": [null]}, \"s\"]";
      break;
    case Kind::kObject:
      v.json = (b & 8) ? "{}" : "{\"alias\": \"inner\", \"a\": {}}";
      break;
  }
  return v;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Member targets of all four types, compared as one text.
struct Slots {
  std::vector<std::string> strings;
  std::vector<bool> bools;
  std::vector<std::int64_t> ints;
  std::vector<double> doubles;
  bool operator==(const Slots& o) const {
    if (strings != o.strings || bools != o.bools || ints != o.ints) return false;
    return std::memcmp(doubles.data(), o.doubles.data(), doubles.size() * sizeof(double)) == 0 &&
           doubles.size() == o.doubles.size();
  }
};

void structured(Input& in) {
  // The record: up to 6 members, each a key and a type.
  const std::size_t memberCount = 1 + in.Byte() % 6;
  std::vector<std::string> memberKeys;
  std::vector<int> types;  // 0 string, 1 bool, 2 int64, 3 float64
  for (std::size_t i = 0; i < memberCount; ++i) {
    const std::uint8_t b = in.Byte();
    memberKeys.emplace_back(kKeys[b % kKeyCount]);
    types.push_back(b >> 6);
  }
  // The document: up to 12 key/value pairs.
  const std::size_t pairCount = in.Byte() % 13;
  std::vector<std::pair<std::string, Value>> pairs;
  std::string json = in.Bool() ? "{" : " \n{\t";
  for (std::size_t i = 0; i < pairCount; ++i) {
    const std::uint8_t k = in.Byte();
    const std::string key = kKeys[k % kKeyCount];
    Value v = value(in);
    if (i > 0) json += (k & 0x10) ? " , " : ",";
    json += keyJson(key, in.Byte());
    json += (k & 0x20) ? " :\n" : ":";
    json += v.json;
    pairs.emplace_back(key, std::move(v));
  }
  json += in.Bool() ? "}" : "} \r\n";

  // ---- records ----
  Slots got, want;
  got.strings.assign(memberCount, "init");
  got.bools.assign(memberCount, false);
  got.ints.assign(memberCount, -1);
  got.doubles.assign(memberCount, -1.5);
  want = got;
  // std::vector<bool> has no addressable elements; booleans go through a plain array.
  bool boolSlots[6] = {};
  std::vector<JsonMember> members;
  for (std::size_t i = 0; i < memberCount; ++i) {
    switch (types[i]) {
      case 0:
        members.push_back({memberKeys[i], &got.strings[i]});
        break;
      case 1:
        members.push_back({memberKeys[i], &boolSlots[i]});
        break;
      case 2:
        members.push_back({memberKeys[i], &got.ints[i]});
        break;
      default:
        members.push_back({memberKeys[i], &got.doubles[i]});
        break;
    }
  }

  std::optional<std::string> wantError;
  for (const auto& [key, v] : pairs) {
    int index = -1;
    for (std::size_t i = 0; i < memberCount && index < 0; ++i) {
      if (memberKeys[i] == key) index = static_cast<int>(i);
    }
    for (std::size_t i = 0; i < memberCount && index < 0; ++i) {
      if (equalFold(memberKeys[i], key)) index = static_cast<int>(i);
    }
    if (index < 0 || v.kind == Kind::kNull) continue;
    const auto i = static_cast<std::size_t>(index);
    bool fits = false;
    static constexpr const char* kTypeNames[] = {"string", "bool", "int64", "float64"};
    switch (types[i]) {
      case 0:
        if ((fits = v.kind == Kind::kString)) want.strings[i] = v.text;
        break;
      case 1:
        if ((fits = v.kind == Kind::kBool)) want.bools[i] = v.flag;
        break;
      case 2:
        if ((fits = v.kind == Kind::kNumber && v.number.asInt)) want.ints[i] = *v.number.asInt;
        break;
      default:
        if ((fits = v.kind == Kind::kNumber && v.number.finite)) {
          want.doubles[i] = std::strtod(v.text.c_str(), nullptr);
        }
        break;
    }
    if (!fits && !wantError) {
      wantError = std::string("cannot decode ") + kKindNames[static_cast<int>(v.kind)] +
                  " into member \"" + memberKeys[i] + "\" of type " + kTypeNames[types[i]];
    }
  }

  const Result<bool> decoded = plugin::DecodeRecord(json, members);
  for (std::size_t i = 0; i < memberCount; ++i) {
    if (types[i] == 1) got.bools[i] = boolSlots[i];
  }
  if (wantError) {
    FuzzCheck(!decoded.has_value(), "a kind mismatch was not reported");
    FuzzCheck(decoded.error().message == *wantError, "the wrong mismatch was reported");
  } else {
    FuzzCheck(decoded.has_value() && *decoded, "a valid record was refused");
  }
  FuzzCheck(got == want, "record members differ from the reference");

  // ---- string maps ----
  StringMap wantMap;
  std::optional<std::string> wantMapError;
  for (const auto& [key, v] : pairs) {
    wantMap[key] = v.kind == Kind::kString ? v.text : "";
    if (v.kind != Kind::kString && v.kind != Kind::kNull && !wantMapError) {
      wantMapError = std::string("cannot decode ") + kKindNames[static_cast<int>(v.kind)] +
                     " into map entry \"" + key + "\" of type string";
    }
  }
  const Result<StringMap> map = plugin::DecodeStringMap(json);
  if (wantMapError) {
    FuzzCheck(!map.has_value() && map.error().message == *wantMapError,
              "string map mismatch differs from the reference");
  } else {
    FuzzCheck(map.has_value() && *map == wantMap, "string map differs from the reference");
  }
}

void raw(std::string_view json) {
  std::string s;
  bool b = false;
  std::int64_t n = 0;
  double d = 0;
  const JsonMember members[] = {
      {"alias", &s}, {"isRawQuery", &b}, {"n", &n}, {"d", &d}, {"ALIAS", &s}};
  const Result<bool> record = plugin::DecodeRecord(json, members);
  const Result<StringMap> map = plugin::DecodeStringMap(json);
  // Both decoders validate the whole document first: they agree on what is JSON at all.
  const auto syntax = [](const Error& e) { return e.message.starts_with("invalid JSON"); };
  const bool recordSyntax = !record && syntax(record.error());
  const bool mapSyntax = !map && syntax(map.error());
  FuzzCheck(recordSyntax == mapSyntax, "the decoders disagree on whether the text is JSON");
  if (record && !*record) FuzzCheck(map && map->empty(), "null record but a non-empty map");
}

}  // namespace
}  // namespace tarnvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnvik::fuzz;
  Input in(data, size);
  if (in.Byte() & 1) {
    structured(in);
  } else {
    raw(in.Rest());
  }
  return 0;
}

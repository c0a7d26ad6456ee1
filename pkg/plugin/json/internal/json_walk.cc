/*
 * Validates JSON by reading every value through simdjson's on-demand API, and builds the key
 * matching and message texts that the readers share. WalkDocument deals with the root: it hands
 * containers to WalkValue, which recurses into members and elements, and checks scalars itself.
 * The first error ends the walk and is returned.
 */
#include "pkg/plugin/json/internal/json_walk.h"

namespace tarnvik::plugin::json_internal {
namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

simdjson::error_code walkNumber(std::string_view raw) {
  // The raw token may carry white space up to the next structural byte, and IsJsonNumber wants the
  // whole text to match: "12 " passes only once trimmed, while "01" fails because the number stops
  // after the 0.
  return IsJsonNumber(TrimTrailingSpace(raw)) ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
}

}  // namespace

int MatchKey(std::span<const std::string_view> keys, std::string_view key) noexcept {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  // A separate pass lets a later exact match beat an earlier one that differs in case: with keys
  // "ID" and "id", the key "id" gives 1, while "Id" gives 0.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (equalFoldAscii(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

std::string_view KindName(od::json_type t) noexcept {
  switch (t) {
    case od::json_type::object:
      return "object";
    case od::json_type::array:
      return "array";
    case od::json_type::number:
      return "number";
    case od::json_type::string:
      return "string";
    case od::json_type::boolean:
      return "bool";
    case od::json_type::null:
      return "null";
  }
  return "value";
}

std::string MismatchText(std::string_view found, std::string_view where, std::string_view type) {
  std::string out = "cannot decode ";
  out.append(found).append(" into ").append(where).append(" of type ").append(type);
  return out;
}

std::string MemberWhere(std::string_view key) {
  std::string where = "member \"";
  where.append(key).append("\"");
  return where;
}

simdjson::error_code WalkValue(od::value v, int depth) noexcept {
  od::json_type t{};
  // The type is judged from the value's first byte alone, so each case below must still read the
  // value to learn whether it is well formed.
  SIMDJSON_TRY(v.type().get(t));
  switch (t) {
    case od::json_type::object: {
      // The root has depth 0, so 512 nested containers pass and the 513th is refused before it is
      // entered. Scalars inside the 512th are still read.
      if (depth >= kMaxDepth) return simdjson::DEPTH_ERROR;
      od::object o;
      SIMDJSON_TRY(v.get_object().get(o));
      for (auto f : o) {
        od::field field;
        SIMDJSON_TRY(std::move(f).get(field));
        std::string_view key;
        SIMDJSON_TRY(field.unescaped_key().get(key));  // unescaping checks the key's escapes
        SIMDJSON_TRY(WalkValue(field.value(), depth + 1));
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      if (depth >= kMaxDepth) return simdjson::DEPTH_ERROR;
      od::array a;
      SIMDJSON_TRY(v.get_array().get(a));
      for (auto e : a) {
        od::value element;
        SIMDJSON_TRY(std::move(e).get(element));
        SIMDJSON_TRY(WalkValue(element, depth + 1));
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::number:
      return walkNumber(v.raw_json_token());
    case od::json_type::string: {
      std::string_view s;
      // The decoded text is dropped; decoding it is what checks the escapes.
      return v.get_string().get(s);
    }
    case od::json_type::boolean: {
      bool b = false;
      return v.get_bool().get(b);
    }
    case od::json_type::null: {
      bool isNull = false;
      SIMDJSON_TRY(v.is_null().get(isNull));
      return isNull ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::TAPE_ERROR;
}

simdjson::error_code WalkDocument(od::parser& parser, const char* json, std::size_t len,
                                  std::size_t capacity) noexcept {
  od::document doc;
  SIMDJSON_TRY(parser.iterate(json, len, capacity).get(doc));
  od::json_type t{};
  SIMDJSON_TRY(doc.type().get(t));
  switch (t) {
    case od::json_type::object:
    case od::json_type::array: {
      od::value root;
      SIMDJSON_TRY(doc.get_value().get(root));
      SIMDJSON_TRY(WalkValue(root, 0));
      break;
    }
    case od::json_type::string: {
      std::string_view s;
      SIMDJSON_TRY(doc.get_string().get(s));
      break;
    }
    case od::json_type::number:
    case od::json_type::boolean:
    case od::json_type::null: {
      // Read root scalars from their token: simdjson's own root readers for literals trip
      // over trailing white space. A root token is not consumed by reading it; it stands
      // alone exactly when it runs to the end of the input.
      std::string_view raw;
      SIMDJSON_TRY(doc.raw_json_token().get(raw));
      const std::string_view token = TrimTrailingSpace(raw);
      if (t == od::json_type::number) {
        SIMDJSON_TRY(walkNumber(token));
      } else if (t == od::json_type::null) {
        if (token != "null") return simdjson::N_ATOM_ERROR;
      } else if (token != "true" && token != "false") {
        // The type was boolean, so the token starts with 't' or 'f' and is not empty.
        return token[0] == 't' ? simdjson::T_ATOM_ERROR : simdjson::F_ATOM_ERROR;
      }
      // The end of the untrimmed `raw` is compared, since `token` would stop short of trailing
      // white space. For "12 " `raw` covers all 3 bytes and reaches the end; for "1 2" it is "1 "
      // and ends early, which is trailing content.
      return raw.data() + raw.size() == json + len ? simdjson::SUCCESS : simdjson::TRAILING_CONTENT;
    }
  }
  // Containers and strings have been consumed by now, so the parser's location tells what follows
  // them. After the object in `{} []` it points at the second value: `e` is SUCCESS, and that
  // success is turned into TRAILING_CONTENT.
  const char* rest = nullptr;
  const auto e = doc.current_location().get(rest);
  if (e == simdjson::OUT_OF_BOUNDS) return simdjson::SUCCESS;  // consumed to the end
  return e ? e : simdjson::TRAILING_CONTENT;
}

std::string SyntaxError(simdjson::error_code e) {
  return std::string("invalid JSON: ") + simdjson::error_message(e);
}

}  // namespace tarnvik::plugin::json_internal

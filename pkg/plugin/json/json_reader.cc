#include "pkg/plugin/json/json_reader.h"

#include <cmath>
#include <optional>
#include <vector>

#include "host/records/decimal.h"
#include "pkg/plugin/json/internal/json_sanitize.h"
#include "pkg/plugin/json/internal/json_walk.h"
#include "pkg/plugin/json/numbers.h"

namespace tarnvik::plugin {
namespace {

namespace ji = json_internal;
namespace od = simdjson::ondemand;

std::string mismatch(std::string_view found, std::string_view where, std::string_view type) {
  return ji::MismatchText(found, where, type);
}

std::string memberMismatch(od::json_type found, std::string_view key, std::string_view type) {
  return ji::MismatchText(ji::KindName(found), ji::MemberWhere(key), type);
}

// A parsed, fully validated document, ready for the storing pass. Validation runs over the
// whole input first, so nothing is stored from a document that turns out to be broken.
class CheckedDocument {
 public:
  explicit CheckedDocument(std::string_view json) : padded_(json) {}

  // The validation result; on success `doc` is positioned at the root. A document that fails
  // only for invalid UTF-8 or a lone surrogate in its strings is read with U+FFFD there.
  [[nodiscard]] Result<od::document*> Open() {
    auto e = walk();
    if (e == simdjson::UTF8_ERROR || e == simdjson::STRING_ERROR) {
      std::string repaired;
      if (ji::RepairStrings(std::string_view(padded_.data(), padded_.size()), repaired)) {
        padded_ = simdjson::padded_string(repaired);
        e = walk();
      }
    }
    if (e) return Fail(ji::SyntaxError(e));
    const std::size_t capacity = padded_.size() + simdjson::SIMDJSON_PADDING;
    if (const auto e2 = parser_.iterate(padded_.data(), padded_.size(), capacity).get(doc_)) {
      return Fail(ji::SyntaxError(e2));
    }
    return &doc_;
  }

 private:
  simdjson::error_code walk() {
    const std::size_t capacity = padded_.size() + simdjson::SIMDJSON_PADDING;
    return ji::WalkDocument(parser_, padded_.data(), padded_.size(), capacity);
  }

  simdjson::padded_string padded_;
  od::parser parser_;
  od::document doc_;
};

// Stores one member value that already passed validation, or fails with the mismatch.
Result<void> store(od::value& v, od::json_type t, const JsonMember& m) {
  return std::visit(
      [&](auto* target) -> Result<void> {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string>) {
          std::string_view s;
          if (t != od::json_type::string || v.get_string().get(s)) {
            return Fail(memberMismatch(t, m.key, "string"));
          }
          target->assign(s);
        } else if constexpr (std::is_same_v<T, bool>) {
          bool b = false;
          if (t != od::json_type::boolean || v.get_bool().get(b)) {
            return Fail(memberMismatch(t, m.key, "bool"));
          }
          *target = b;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // Only a plain integer in range fits; a fraction or an exponent is a mismatch even
          // when its value happens to be whole.
          const std::optional<std::int64_t> n =
              t == od::json_type::number ? ParseDecimal(ji::TrimTrailingSpace(v.raw_json_token()))
                                         : std::nullopt;
          if (!n) return Fail(memberMismatch(t, m.key, "int64"));
          *target = *n;
        } else {
          const double d = t == od::json_type::number
                               ? ParseFloat64(ji::TrimTrailingSpace(v.raw_json_token()))
                               : 0;
          if (t != od::json_type::number || std::isinf(d))
            return Fail(memberMismatch(t, m.key, "float64"));
          *target = d;
        }
        return {};
      },
      m.target);
}

}  // namespace

Result<bool> DecodeRecord(std::string_view json, std::span<const JsonMember> members) {
  CheckedDocument checked(json);
  auto opened = checked.Open();
  if (!opened) return std::unexpected(opened.error());
  od::document& doc = **opened;

  od::json_type t{};
  if (const auto e = doc.type().get(t)) return Fail(ji::SyntaxError(e));
  if (t == od::json_type::null) return false;
  if (t != od::json_type::object) return Fail(mismatch(ji::KindName(t), "value", "object"));

  std::vector<std::string_view> keys;
  keys.reserve(members.size());
  for (const auto& m : members) keys.push_back(m.key);

  od::object obj;
  if (const auto e = doc.get_object().get(obj)) return Fail(ji::SyntaxError(e));
  std::optional<Error> firstMismatch;  // a syntax error later in the object wins
  for (auto f : obj) {
    od::field field;
    std::string_view key;
    if (const auto e = std::move(f).get(field)) return Fail(ji::SyntaxError(e));
    if (const auto e = field.unescaped_key().get(key)) return Fail(ji::SyntaxError(e));
    const int i = ji::MatchKey(keys, key);
    if (i < 0) continue;  // unknown keys are skipped; on-demand steps over their values
    od::value& v = field.value();
    od::json_type vt{};
    if (const auto e = v.type().get(vt)) return Fail(ji::SyntaxError(e));
    if (vt == od::json_type::null) continue;  // null leaves the member as it was
    auto stored = store(v, vt, members[static_cast<std::size_t>(i)]);
    if (!stored && !firstMismatch) firstMismatch = std::move(stored.error());
  }
  if (firstMismatch) return std::unexpected(std::move(*firstMismatch));
  return true;
}

Result<StringMap> DecodeStringMap(std::string_view json) {
  CheckedDocument checked(json);
  auto opened = checked.Open();
  if (!opened) return std::unexpected(opened.error());
  od::document& doc = **opened;

  od::json_type t{};
  if (const auto e = doc.type().get(t)) return Fail(ji::SyntaxError(e));
  StringMap out;
  if (t == od::json_type::null) return out;
  if (t != od::json_type::object) {
    return Fail(mismatch(ji::KindName(t), "value", "object of strings"));
  }

  od::object obj;
  if (const auto e = doc.get_object().get(obj)) return Fail(ji::SyntaxError(e));
  std::optional<std::string> firstMismatch;
  for (auto f : obj) {
    od::field field;
    std::string_view key;
    if (const auto e = std::move(f).get(field)) return Fail(ji::SyntaxError(e));
    if (const auto e = field.unescaped_key().get(key)) return Fail(ji::SyntaxError(e));
    std::string& slot = out[std::string(key)];
    slot.clear();  // of a repeated key the last value wins, whatever it is
    od::value& v = field.value();
    od::json_type vt{};
    if (const auto e = v.type().get(vt)) return Fail(ji::SyntaxError(e));
    if (vt == od::json_type::null) continue;  // stored as the empty text
    std::string_view s;
    if (vt == od::json_type::string && !v.get_string().get(s)) {
      slot.assign(s);
    } else if (!firstMismatch) {
      std::string where = "map entry \"";
      where.append(key).append("\"");
      firstMismatch = mismatch(ji::KindName(vt), where, "string");
    }
  }
  if (firstMismatch) return Fail(std::move(*firstMismatch));
  return out;
}

}  // namespace tarnvik::plugin

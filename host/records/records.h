// The in-memory records that pass between the host and the query execution: the data
// request, the response, and the data frames the builders fill.
//
// Plain value types, thread-compatible: a request belongs to one call; a frame is touched by
// one thread at a time (its worker, then the response conversion). Instants are signed
// 64-bit nanoseconds since the Unix epoch without a zone; JSON members hold raw JSON text
// exactly as received.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/memory/column.h"
#include "host/records/result.h"

namespace tarnvik {

using Instant = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;
using StringMap = std::map<std::string, std::string>;

// ---- request and response records ----

struct User {
  std::string Login, Name, Email, Role;
};

struct AppInstanceSettings {
  std::string JSONData;
  StringMap DecryptedSecureJSONData;
  Instant Updated{};
};

struct DataSourceInstanceSettings {
  std::int64_t ID = 0;
  std::string UID;
  std::string Name;
  std::string URL;
  std::string User;
  std::string Database;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  std::string JSONData;
  StringMap DecryptedSecureJSONData;
  Instant Updated{};
};

struct PluginContext {
  std::int64_t OrgID = 0;
  std::string PluginID;
  std::optional<::tarnvik::User> User;
  std::optional<::tarnvik::AppInstanceSettings> AppInstanceSettings;
  std::optional<::tarnvik::DataSourceInstanceSettings> DataSourceInstanceSettings;
};

struct TimeRange {
  Instant From{};
  Instant To{};
};

struct DataQuery {
  std::string RefID;
  std::string QueryType;
  std::int64_t MaxDataPoints = 0;
  Duration Interval{};
  ::tarnvik::TimeRange TimeRange;
  std::string JSON;
};

struct QueryDataRequest {
  ::tarnvik::PluginContext PluginContext;
  StringMap Headers;
  std::vector<DataQuery> Queries;
};

// ---- frame records ----

enum class FieldValueType { kInt64, kFloat64, kBool, kString, kTime };

// Name of a value type, for messages ("Int64", "Float64", "Bool", "String", "Time").
std::string_view FieldValueTypeName(FieldValueType type);

using FieldLabels = std::map<std::string, std::string>;  // sorted by key, as encoded

struct FieldDisplayConfig {
  std::string displayName;  // empty: not set
};

struct FrameMetaInfo {
  std::string preferredVisualisation;  // empty: not set
};

// A growable list of values of exactly one type, fixed at construction. No value is null.
// Time values are kept as nanosecond counts; strings as one byte buffer plus 32-bit end
// offsets (with a leading 0), the way they are encoded. Booleans as one byte each.
class FieldValues {
 public:
  explicit FieldValues(FieldValueType type) : type_(type) {
    if (type == FieldValueType::kString) offsets_.push_back(0);
  }

  static FieldValues Int64s(const std::vector<std::int64_t>& values);
  static FieldValues Float64s(const std::vector<double>& values);
  static FieldValues Bools(const std::vector<bool>& values);
  static FieldValues Strings(const std::vector<std::string>& values);
  static FieldValues Times(const std::vector<Instant>& values);

  [[nodiscard]] FieldValueType type() const { return type_; }
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const { return size() == 0; }

  void Reserve(std::size_t n);

  // Typed appends. Each requires the matching type. `AppendString` returns false, appending
  // nothing, when the field's text would exceed the 2 GiB that 32-bit offsets can address.
  void AppendInt64(std::int64_t v) { ints_.push_back(v); }
  void AppendFloat64(double v) { doubles_.push_back(v); }
  void AppendBool(bool v) { bools_.push_back(v ? 1 : 0); }
  void AppendTime(Instant v) { ints_.push_back(v.time_since_epoch().count()); }
  bool AppendString(std::string_view v);

  // Appends every value of `more`, which must be of the same type; false, appending nothing,
  // when the field's text would exceed 2 GiB.
  bool Append(const FieldValues& more);

  // Keeps the first `n` values (`n` <= `size()`).
  void Truncate(std::size_t n);

  // Read access. `int64s` serves Int64 and Time (nanoseconds) fields.
  [[nodiscard]] std::span<const std::int64_t> int64s() const { return ints_; }
  [[nodiscard]] std::span<const double> float64s() const { return doubles_; }
  [[nodiscard]] std::span<const std::uint8_t> bools() const { return bools_; }
  [[nodiscard]] std::span<const char> stringBytes() const { return bytes_; }
  [[nodiscard]] std::span<const std::int32_t> stringOffsets() const { return offsets_; }
  [[nodiscard]] std::string_view StringAt(std::size_t i) const {
    return {bytes_.data() + offsets_[i], static_cast<std::size_t>(offsets_[i + 1] - offsets_[i])};
  }
  [[nodiscard]] Instant TimeAt(std::size_t i) const { return Instant(Duration(ints_[i])); }

  // Direct access for builders that fill columns in bulk.
  Column<std::int64_t>& mutableInt64s() { return ints_; }
  Column<double>& mutableFloat64s() { return doubles_; }
  Column<std::uint8_t>& mutableBools() { return bools_; }

 private:
  FieldValueType type_;
  Column<std::int64_t> ints_;  // Int64, Time
  Column<double> doubles_;
  Column<std::uint8_t> bools_;
  Column<char> bytes_;
  Column<std::int32_t> offsets_;
};

struct DataField {
  std::string name;
  std::optional<FieldLabels> labels;  // absent differs from present-but-empty
  std::optional<FieldDisplayConfig> config;
  FieldValues values{FieldValueType::kInt64};
};

struct DataFrame {
  std::string name;
  std::vector<DataField> fields;
  std::string refId;
  std::optional<FrameMetaInfo> meta;
};

struct DataResponse {
  std::vector<DataFrame> Frames;
  std::optional<::tarnvik::Error> Error;
};

struct QueryDataResponse {
  std::map<std::string, DataResponse> Responses;
};

// A new field holding its own copy of `values` (pass an rvalue to hand the values over).
// `config` starts absent.
DataField NewDataField(std::string name, std::optional<FieldLabels> labels, FieldValues values);

// One value of any field type, for `AppendFieldValue`.
using FieldValue = std::variant<std::int64_t, double, bool, std::string_view, Instant>;

// Appends `value` at the end of `field`'s values. Fails, leaving the field unchanged, when
// the value's type is not the field's ("cannot append %s to a %s field") or the text would
// overflow the field's 32-bit offsets.
[[nodiscard]] Result<void> AppendFieldValue(DataField& field, const FieldValue& value);

// Inline: the builders append every text cell of an answer here.
inline bool FieldValues::AppendString(std::string_view v) {
  const std::size_t end = bytes_.size() + v.size();
  if (end > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
  bytes_.append(v.data(), v.size());
  offsets_.push_back(static_cast<std::int32_t>(end));
  return true;
}

}  // namespace tarnvik

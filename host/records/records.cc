/*
 * Keeps a field's values in the column its type tag selects, and grows, merges or cuts them there.
 * Int64 and Time share `ints_`, while text is split between `bytes_` and `offsets_`. Text holds
 * one more offset than it has values, a rule that counting, reserving, merging and truncating all
 * depend on. `AppendFieldValue` adds the type check that the typed appends leave to their callers.
 */
#include "host/records/records.h"

#include <cstring>
#include <limits>

namespace tarnvik {

std::string_view FieldValueTypeName(FieldValueType type) {
  switch (type) {
    case FieldValueType::kInt64:
      return "Int64";
    case FieldValueType::kFloat64:
      return "Float64";
    case FieldValueType::kBool:
      return "Bool";
    case FieldValueType::kString:
      return "String";
    case FieldValueType::kTime:
      return "Time";
  }
  return "Unknown";
}

FieldValues FieldValues::Int64s(const std::vector<std::int64_t>& values) {
  FieldValues out(FieldValueType::kInt64);
  out.ints_.assign(values.begin(), values.end());
  return out;
}

FieldValues FieldValues::Float64s(const std::vector<double>& values) {
  FieldValues out(FieldValueType::kFloat64);
  out.doubles_.assign(values.begin(), values.end());
  return out;
}

FieldValues FieldValues::Bools(const std::vector<bool>& values) {
  FieldValues out(FieldValueType::kBool);
  out.bools_.reserve(values.size());
  // `std::vector<bool>` yields packed bits, so each is widened to a 0 or 1 byte of its own.
  for (bool v : values) out.bools_.push_back(v ? 1 : 0);
  return out;
}

FieldValues FieldValues::Strings(const std::vector<std::string>& values) {
  FieldValues out(FieldValueType::kString);
  out.offsets_.reserve(values.size() + 1);
  for (const auto& v : values) out.AppendString(v);
  return out;
}

FieldValues FieldValues::Times(const std::vector<Instant>& values) {
  FieldValues out(FieldValueType::kTime);
  out.ints_.reserve(values.size());
  for (Instant v : values) out.AppendTime(v);
  return out;
}

std::size_t FieldValues::size() const {
  switch (type_) {
    case FieldValueType::kInt64:
    case FieldValueType::kTime:
      return ints_.size();
    case FieldValueType::kFloat64:
      return doubles_.size();
    case FieldValueType::kBool:
      return bools_.size();
    case FieldValueType::kString:
      // The constructor's leading 0 is not a value: three strings have four offsets.
      return offsets_.size() - 1;
  }
  return 0;
}

void FieldValues::Reserve(std::size_t n) {
  switch (type_) {
    case FieldValueType::kInt64:
    case FieldValueType::kTime:
      ints_.reserve(n);
      break;
    case FieldValueType::kFloat64:
      doubles_.reserve(n);
      break;
    case FieldValueType::kBool:
      bools_.reserve(n);
      break;
    case FieldValueType::kString:
      // Only the offsets are reserved, since a count of values says nothing about the length of
      // their text.
      offsets_.reserve(n + 1);
      break;
  }
}

// The tag of this list alone picks the column and `more`'s tag is not checked, so the caller must
// match them: Time counts added to an Int64 list would pass as plain integers.
bool FieldValues::Append(const FieldValues& more) {
  switch (type_) {
    case FieldValueType::kInt64:
    case FieldValueType::kTime:
      ints_.append(more.ints_.data(), more.ints_.size());
      break;
    case FieldValueType::kFloat64:
      doubles_.append(more.doubles_.data(), more.doubles_.size());
      break;
    case FieldValueType::kBool:
      bools_.append(more.bools_.data(), more.bools_.size());
      break;
    case FieldValueType::kString: {
      const std::size_t base = bytes_.size();
      // Checked before either column changes, so a refusal leaves text and offsets in step.
      if (base + more.bytes_.size() >
          static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return false;
      }
      bytes_.append(more.bytes_.data(), more.bytes_.size());
      const std::size_t n = more.offsets_.size() - 1;
      const std::size_t at = offsets_.size();
      offsets_.resize(at + n);
      const auto shift = static_cast<std::int32_t>(base);
      // Skips `more`'s leading 0 and moves its ends past the text already here: {0,2,5} joined by
      // {0,3,4} has base 5 and becomes {0,2,5,8,9}.
      for (std::size_t i = 0; i < n; ++i) offsets_[at + i] = more.offsets_[i + 1] + shift;
      break;
    }
  }
  return true;
}

void FieldValues::Truncate(std::size_t n) {
  switch (type_) {
    case FieldValueType::kInt64:
    case FieldValueType::kTime:
      ints_.resize(n);
      break;
    case FieldValueType::kFloat64:
      doubles_.resize(n);
      break;
    case FieldValueType::kBool:
      bools_.resize(n);
      break;
    case FieldValueType::kString:
      offsets_.resize(n + 1);
      // The end offset of the last kept value is the new text length: {0,2,5,9} cut to n = 2
      // leaves {0,2,5} and 5 bytes. With n = 0 the leading 0 stays and the text empties.
      bytes_.resize(static_cast<std::size_t>(offsets_[n]));
      break;
  }
}

DataField NewDataField(std::string name, std::optional<FieldLabels> labels, FieldValues values) {
  DataField field;
  field.name = std::move(name);
  field.labels = std::move(labels);
  field.values = std::move(values);
  return field;
}

namespace {
// The indexes follow the order of alternatives in `FieldValue`, so reordering that variant means
// changing these cases too.
FieldValueType typeOf(const FieldValue& value) {
  switch (value.index()) {
    case 0:
      return FieldValueType::kInt64;
    case 1:
      return FieldValueType::kFloat64;
    case 2:
      return FieldValueType::kBool;
    case 3:
      return FieldValueType::kString;
    default:
      return FieldValueType::kTime;
  }
}
}  // namespace

Result<void> AppendFieldValue(DataField& field, const FieldValue& value) {
  FieldValues& values = field.values;
  const FieldValueType got = typeOf(value);
  // Past this check the tag, the variant's alternative and the column agree, so each `std::get`
  // below finds its type and `size()` counts the new value.
  if (got != values.type()) {
    return Fail("cannot append " + std::string(FieldValueTypeName(got)) + " to a " +
                std::string(FieldValueTypeName(values.type())) + " field");
  }
  switch (got) {
    case FieldValueType::kInt64:
      values.AppendInt64(std::get<std::int64_t>(value));
      break;
    case FieldValueType::kFloat64:
      values.AppendFloat64(std::get<double>(value));
      break;
    case FieldValueType::kBool:
      values.AppendBool(std::get<bool>(value));
      break;
    case FieldValueType::kString:
      // Text is the one kind whose append can be refused; it tests the limit before writing.
      if (!values.AppendString(std::get<std::string_view>(value))) {
        return Fail("field text exceeds 2 GiB");
      }
      break;
    case FieldValueType::kTime:
      values.AppendTime(std::get<Instant>(value));
      break;
  }
  return {};
}

}  // namespace tarnvik

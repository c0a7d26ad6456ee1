// Writes a fixed set of encoded sample frames into the directory named on the command line,
// one file per frame (<name>.arrow). The end-to-end tests read them with an independent
// Arrow reader and know their contents; change both together.
//
// Exit status 0 on success, 1 on an encoding or write failure, 2 on a usage error.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "host/frames/frames.h"
#include "host/records/records.h"

namespace {

using tarnvik::DataField;
using tarnvik::DataFrame;
using tarnvik::Duration;
using tarnvik::FieldDisplayConfig;
using tarnvik::FieldLabels;
using tarnvik::FieldValues;
using tarnvik::FieldValueType;
using tarnvik::FrameMetaInfo;
using tarnvik::Instant;
using tarnvik::NewDataField;

Instant at(std::int64_t nanos) { return Instant(Duration(nanos)); }

// A time series frame as the series builder makes it, with its refId filled.
DataFrame series() {
  const FieldLabels labels = {{"host", "a"}, {"dc", "x"}};
  DataFrame f{.name = "host:a", .fields = {}, .refId = "A", .meta = FrameMetaInfo{"graph"}};
  f.fields.push_back(NewDataField(
      "time", labels,
      FieldValues::Times({at(-86'400'000'000'000), at(-1), at(0), at(1'000'000'000)})));
  DataField value = NewDataField("value", labels, FieldValues::Float64s({1.5, -2.25, 0, 1e300}));
  value.config = FieldDisplayConfig{"a<b&c"};
  f.fields.push_back(std::move(value));
  return f;
}

// Every value type, with values that catch byte order, sign and bit-packing mistakes.
DataFrame types() {
  DataFrame f{.name = "response", .fields = {}, .refId = "B", .meta = FrameMetaInfo{"table"}};
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  f.fields.push_back(NewDataField(
      "int", std::nullopt, FieldValues::Int64s({kMin, -1, 0, 1, kMax, 256, -256, 7, 8, 9, 10})));
  f.fields.push_back(
      NewDataField("float", std::nullopt,
                   FieldValues::Float64s({-0.5, 0.1, 1e-300, -1e300, 3, 4, 5, 6, 7, 8, 9.75})));
  f.fields.push_back(NewDataField(
      "bool", std::nullopt,
      FieldValues::Bools({true, false, false, true, true, false, true, false, false, true, true})));
  f.fields.push_back(
      NewDataField("text", std::nullopt,
                   FieldValues::Strings({"", "plain", "héllo", "日本語", "", "🙂", "a\"b\\c",
                                         "tab\there", "line\nbreak", "", "last"})));
  f.fields.push_back(NewDataField(
      "time", std::nullopt,
      FieldValues::Times({at(-2'208'988'800'000'000'000), at(-1), at(0), at(1), at(1'000'000'000),
                          at(1'700'000'000'123'456'789), at(2), at(3), at(4), at(5), at(6)})));
  return f;
}

// No fields at all; refId still empty, no meta.
DataFrame noFields() { return DataFrame{.name = "bare", .fields = {}, .refId = "", .meta = {}}; }

// Fields of every type holding no values, with empty labels and an empty display name.
DataFrame noValues() {
  DataFrame f{.name = "", .fields = {}, .refId = "C", .meta = FrameMetaInfo{""}};
  f.fields.push_back(NewDataField("t", FieldLabels{}, FieldValues(FieldValueType::kTime)));
  DataField v = NewDataField("v", FieldLabels{}, FieldValues(FieldValueType::kFloat64));
  v.config = FieldDisplayConfig{""};
  f.fields.push_back(std::move(v));
  f.fields.push_back(NewDataField("i", std::nullopt, FieldValues(FieldValueType::kInt64)));
  f.fields.push_back(NewDataField("b", std::nullopt, FieldValues(FieldValueType::kBool)));
  f.fields.push_back(NewDataField("s", std::nullopt, FieldValues(FieldValueType::kString)));
  return f;
}

// Two fields under one name, both kept.
DataFrame sameNames() {
  DataFrame f{.name = "dup", .fields = {}, .refId = "D", .meta = FrameMetaInfo{"table"}};
  f.fields.push_back(NewDataField("x", std::nullopt, FieldValues::Int64s({1, 2})));
  f.fields.push_back(NewDataField("x", std::nullopt, FieldValues::Strings({"one", "two"})));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::vector<std::pair<std::string, DataFrame>> samples = {
      {"series", series()},      {"types", types()},          {"no_fields", noFields()},
      {"no_values", noValues()}, {"same_names", sameNames()},
  };
  for (const auto& [name, frame] : samples) {
    const auto file = tarnvik::frames::EncodeFrame(frame);
    if (!file) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), file.error().message.c_str());
      return 1;
    }
    const std::string path = dir + "/" + name + ".arrow";
    std::ofstream out(path, std::ios::binary);
    out.write(file->data(), static_cast<std::streamsize>(file->size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "%s: cannot write\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

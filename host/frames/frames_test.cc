/*
 * Encodes frames built in memory, then takes the bytes apart again to check them against the Arrow
 * framing rules and against expected buffers and metadata. The layout, body, type and metadata
 * tests share one path: build a frame, encode it through encodeOk, let parse follow the framing,
 * then inspect the tables it leaves in Parsed. Those tables point into the encoded string, so the
 * string must stay alive and unchanged while they are read. The other tests compare error
 * messages, or hold the multi-frame and piecewise encoders to the bytes EncodeFrame produces for
 * the same frame.
 */
#include "host/frames/frames.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/frames/arrow_format_generated.h"

namespace tarnvik::frames {
namespace {

namespace ar = ::tarnvik::frames::arrow;
using Pairs = std::vector<std::pair<std::string, std::string>>;

Instant at(std::int64_t nanos) { return Instant(Duration(nanos)); }

// Copies the four bytes instead of casting the pointer, because pos need not be aligned for a
// 32-bit integer. The bytes are taken in host order, which equals the file's little-endian order
// on a little-endian host. There is no bounds check: the caller must know that pos + 4 lies within
// the file.
std::uint32_t read32(std::string_view file, std::size_t pos) {
  std::uint32_t v;
  std::memcpy(&v, file.data() + pos, 4);
  return v;
}

// Runs the flatbuffers verifier over exactly len bytes before handing out a root, so that the
// accessors called later follow offsets already checked to stay inside that range. Returns null
// when verification fails.
template <class T>
const T* verifiedRoot(std::string_view file, std::size_t pos, std::size_t len) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(file.data() + pos);
  flatbuffers::Verifier verifier(p, len);
  // The null argument means that no flatbuffers file identifier is expected in the buffer.
  if (!verifier.VerifyBuffer<T>(nullptr)) return nullptr;
  return flatbuffers::GetRoot<T>(p);
}

// A file taken apart by following the framing rules, checking each rule on the way.
struct Parsed {
  const ar::Message* schemaMessage = nullptr;
  const ar::Footer* footer = nullptr;
  // Counted from the start of the file, like bodyOffset.
  std::size_t footerOffset = 0;
  const ar::Message* batchMessage = nullptr;  // null when the footer lists no batch
  const ar::RecordBatch* batch = nullptr;
  // The offsets in the batch's buffer list are relative to this position, so a buffer's place in
  // the file is bodyOffset + offset(). Stays 0 when there is no batch.
  std::size_t bodyOffset = 0;
};

// Works inwards from both ends: the schema message is found from the front, the footer from the
// back, and the footer's block list then says whether a batch must fill the space between them. On
// failure, out keeps whatever was set before the failing check, so callers assert success before
// using it.
testing::AssertionResult parse(std::string_view file, Parsed& out) {
  // The length is given because the literal contains zero bytes; without it the view would end
  // after the six letters. The magic padded to 8 bytes comes first, then the four 0xFF bytes that
  // mark the start of the schema message.
  const std::string_view head("ARROW1\0\0\xFF\xFF\xFF\xFF", 12);
  // 12 leading bytes, 4 for the schema length, and 10 at the end for the footer length and closing
  // magic. With fewer bytes the reads at fixed positions below would leave the file.
  if (file.size() < 12 + 4 + 10) return testing::AssertionFailure() << "too short";
  if (file.substr(0, 12) != head) return testing::AssertionFailure() << "bad first 12 bytes";
  if (file.substr(file.size() - 6) != "ARROW1") return testing::AssertionFailure() << "no magic";

  // The length word sits at byte 12 and the metadata starts at 16. A length that is a multiple of
  // 8 therefore keeps whatever follows on an 8-byte boundary.
  const std::uint32_t schemaLen = read32(file, 12);
  if (schemaLen % 8 != 0) return testing::AssertionFailure() << "schema metadata " << schemaLen;
  out.schemaMessage = verifiedRoot<ar::Message>(file, 16, schemaLen);
  if (out.schemaMessage == nullptr) return testing::AssertionFailure() << "schema message";

  // The last 10 bytes are a 4-byte footer length and the 6-byte magic, and the footer ends right
  // before them. In a file of 1000 bytes with a footer of 300, the length is read at 990 and the
  // footer starts at 690.
  const std::uint32_t footerLen = read32(file, file.size() - 10);
  out.footerOffset = file.size() - 10 - footerLen;
  out.footer = verifiedRoot<ar::Footer>(file, out.footerOffset, footerLen);
  if (out.footer == nullptr) return testing::AssertionFailure() << "footer";
  if (out.footer->record_batches() == nullptr || out.footer->dictionaries() == nullptr) {
    return testing::AssertionFailure() << "footer without block lists";
  }

  std::size_t next = 16 + schemaLen;  // where the batch, or else the footer, must start
  if (out.footer->record_batches()->size() == 1) {
    const ar::Block* block = out.footer->record_batches()->Get(0);
    // A block's offset names the 0xFFFFFFFF marker in front of the batch metadata, not the
    // metadata itself.
    if (static_cast<std::size_t>(block->offset()) != next) {
      return testing::AssertionFailure() << "block offset " << block->offset() << " not " << next;
    }
    if (read32(file, next) != 0xFFFFFFFF) return testing::AssertionFailure() << "batch marker";
    const std::uint32_t metaLen = read32(file, next + 4);
    // The two lengths count different things: the word in the file covers the metadata alone,
    // while the block also includes the 4-byte marker and the 4-byte length word. Metadata of 200
    // bytes must appear as 208 in the block.
    if (metaLen % 8 != 0 || block->meta_data_length() != static_cast<std::int32_t>(8 + metaLen)) {
      return testing::AssertionFailure() << "batch metadata length " << metaLen;
    }
    out.batchMessage = verifiedRoot<ar::Message>(file, next + 8, metaLen);
    if (out.batchMessage == nullptr) return testing::AssertionFailure() << "batch message";
    // The accessor gives null when the message's header is of another type, so this also checks
    // the type tag.
    out.batch = out.batchMessage->header_as_RecordBatch();
    if (out.batch == nullptr) return testing::AssertionFailure() << "not a record batch";
    // The body length is recorded twice, in the message and in the footer's block. A reader may
    // use either one, so they have to agree.
    if (out.batchMessage->body_length() != block->body_length()) {
      return testing::AssertionFailure() << "body lengths differ";
    }
    out.bodyOffset = next + 8 + metaLen;
    next = out.bodyOffset + static_cast<std::size_t>(block->body_length());
  } else if (out.footer->record_batches()->size() != 0) {
    return testing::AssertionFailure() << "more than one record batch";
  }
  // The footer follows the last message directly: no end-of-stream marker in between.
  if (next != out.footerOffset) {
    return testing::AssertionFailure() << "footer at " << out.footerOffset << ", expected " << next;
  }
  return testing::AssertionSuccess();
}

// Keeps the stored order and any duplicates, so comparing the result with a literal list checks
// the order of the keys as well as their values. A missing vector reads as an empty list.
Pairs pairs(const flatbuffers::Vector<flatbuffers::Offset<ar::KeyValue>>* kvs) {
  Pairs out;
  if (kvs == nullptr) return out;
  for (const ar::KeyValue* kv : *kvs) out.emplace_back(kv->key()->str(), kv->value()->str());
  return out;
}

// EXPECT_TRUE records a failure but does not stop the test, so callers still have to assert
// has_value() before they dereference the result. The message is streamed only when the
// expectation fails, so error() is not called on a success.
Result<std::string> encodeOk(const DataFrame& frame) {
  auto file = EncodeFrame(frame);
  EXPECT_TRUE(file.has_value()) << file.error().message;
  return file;
}

// Field order is part of the contract: tests reach the columns by index, as i, d, b, s, t from 0
// to 4. Row 0 holds -1, 0.0, true, an empty string and -1 ns; row 3 holds 2, 0.75, true, "xxx" and
// 2,999,999,999 ns. With rows at 0 all five fields exist but are empty.
DataFrame mixedFrame(std::size_t rows) {
  DataFrame f{.name = "mixed", .fields = {}, .refId = "R", .meta = FrameMetaInfo{"table"}};
  FieldValues i(FieldValueType::kInt64), d(FieldValueType::kFloat64), b(FieldValueType::kBool),
      s(FieldValueType::kString), t(FieldValueType::kTime);
  for (std::size_t r = 0; r < rows; ++r) {
    i.AppendInt64(static_cast<std::int64_t>(r) - 1);
    d.AppendFloat64(static_cast<double>(r) / 4);
    b.AppendBool(r % 3 == 0);
    s.AppendString(std::string(r % 4, 'x'));
    t.AppendTime(at(static_cast<std::int64_t>(r) * 1'000'000'000 - 1));
  }
  for (auto& [name, values] : std::vector<std::pair<std::string, FieldValues>>{
           {"i", i}, {"d", d}, {"b", b}, {"s", s}, {"t", t}}) {
    f.fields.push_back(NewDataField(name, std::nullopt, std::move(values)));
  }
  return f;
}

TEST(EncodeFrame, FileLayout) {
  DataFrame noValues = mixedFrame(0);
  struct Case {
    const char* name;
    DataFrame frame;
    // Decides whether a record batch is expected: none at 0, exactly one otherwise.
    std::size_t rows;
  };
  std::vector<Case> cases = {
      {"no fields", DataFrame{.name = "n", .fields = {}, .refId = "A", .meta = {}}, 0},
      {"fields without values", noValues, 0},
      {"three rows", mixedFrame(3), 3},
      {"seventeen rows", mixedFrame(17), 17},
      // Large enough for the output buffer's huge-page preparation.
      {"over a mebibyte", mixedFrame(60'000), 60'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = encodeOk(c.frame);
    ASSERT_TRUE(file.has_value());
    Parsed p;
    ASSERT_TRUE(parse(*file, p));

    EXPECT_EQ(p.schemaMessage->version(), ar::MetadataVersion::V4);
    ASSERT_EQ(p.schemaMessage->header_type(), ar::MessageHeader::Schema);
    EXPECT_EQ(p.schemaMessage->body_length(), 0);
    EXPECT_EQ(p.schemaMessage->header_as_Schema()->fields()->size(), c.frame.fields.size());
    EXPECT_EQ(p.footer->version(), ar::MetadataVersion::V4);
    EXPECT_EQ(p.footer->schema()->fields()->size(), c.frame.fields.size());
    EXPECT_EQ(p.footer->dictionaries()->size(), 0u);
    EXPECT_EQ(p.footer->record_batches()->size(), c.rows > 0 ? 1u : 0u);
    // Without rows parse leaves batchMessage and batch null, so the checks below must not run.
    if (c.rows == 0) continue;

    EXPECT_EQ(p.batchMessage->version(), ar::MetadataVersion::V4);
    EXPECT_EQ(p.batch->length(), static_cast<std::int64_t>(c.rows));
    ASSERT_EQ(p.batch->nodes()->size(), c.frame.fields.size());
    for (const ar::FieldNode* node : *p.batch->nodes()) {
      EXPECT_EQ(node->length(), static_cast<std::int64_t>(c.rows));
      EXPECT_EQ(node->null_count(), 0);
    }
    EXPECT_EQ(p.bodyOffset % 8, 0u);
    // Each buffer must start where the previous one ended, and an empty validity buffer shares its
    // offset with the values after it. For three rows the non-empty lengths are 24 (i), 24 (d), 8
    // (b), 16 and 8 (s) and 24 (t), so end finishes at 104, which must be the body length.
    std::int64_t end = 0;
    for (const ar::Buffer* buffer : *p.batch->buffers()) {
      EXPECT_EQ(buffer->offset(), end) << "buffers back to back";
      EXPECT_EQ(buffer->length() % 8, 0);
      end = buffer->offset() + buffer->length();
    }
    EXPECT_EQ(end, p.batchMessage->body_length());

    // Field 0 holds int64s; its values buffer follows its empty validity buffer.
    const auto ints = c.frame.fields[0].values.int64s();
    const ar::Buffer* values = p.batch->buffers()->Get(1);
    // Eight-byte values need no padding, so the length equals the column's size exactly: 136 bytes
    // for 17 rows.
    ASSERT_EQ(values->length(), static_cast<std::int64_t>(ints.size_bytes()));
    EXPECT_EQ(
        std::memcmp(file->data() + p.bodyOffset + values->offset(), ints.data(), ints.size_bytes()),
        0);
  }
}

// Buffer lengths and bytes of a three-row frame of every type, validity first per field.
TEST(EncodeFrame, BodyBuffers) {
  DataFrame f{.name = "", .fields = {}, .refId = "", .meta = {}};
  f.fields.push_back(NewDataField("i", std::nullopt, FieldValues::Int64s({-1, 2, 1LL << 40})));
  f.fields.push_back(NewDataField("d", std::nullopt, FieldValues::Float64s({0.5, -0.0, 1e300})));
  f.fields.push_back(NewDataField("b", std::nullopt, FieldValues::Bools({true, false, true})));
  f.fields.push_back(NewDataField("s", std::nullopt, FieldValues::Strings({"a", "", "héllo"})));
  f.fields.push_back(NewDataField(
      "t", std::nullopt, FieldValues::Times({at(1'000'000'000), at(-1), at(-86'400'000'000'000)})));
  const auto file = encodeOk(f);
  ASSERT_TRUE(file.has_value());
  Parsed p;
  ASSERT_TRUE(parse(*file, p));

  // Takes the memory of exactly three values, which suits the three-row columns. The string
  // offsets have one entry more than there are rows, so their 16 bytes are taken separately below.
  auto raw = [](const auto& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), sizeof(values[0]) * 3);
  };
  using namespace std::string_literals;
  const std::vector<std::int64_t> ints = {-1, 2, 1LL << 40};
  // The comparison is made on bytes, so the sign of -0.0 counts; comparing as doubles would accept
  // 0.0 in its place.
  const std::vector<double> doubles = {0.5, -0.0, 1e300};
  // One offset more than there are strings, counted in bytes: "a" takes 1, the empty string 0 and
  // "héllo" 6, since é is two bytes in UTF-8.
  const std::vector<std::int32_t> offsets = {0, 1, 1, 7};
  const std::vector<std::int64_t> nanos = {1'000'000'000, -1, -86'400'000'000'000};
  const std::vector<std::string> want = {
      "",
      raw(ints),  // i
      "",
      raw(doubles),  // d
      "",
      "\x05"s + std::string(7, '\0'),  // b: bits 0 and 2, padded
      "",
      std::string(reinterpret_cast<const char*>(offsets.data()), 16),
      "ah\xC3\xA9llo"s + std::string(1, '\0'),  // s: 7 bytes padded to 8
      "",
      raw(nanos),  // t
  };
  // Eleven buffers: three for the string field and two for each of the other four. This has to be
  // an assertion, because the loop indexes the file's list by the size of want.
  ASSERT_EQ(p.batch->buffers()->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const ar::Buffer* buffer = p.batch->buffers()->Get(static_cast<flatbuffers::uoffset_t>(i));
    ASSERT_EQ(buffer->length(), static_cast<std::int64_t>(want[i].size()));
    EXPECT_EQ(std::string_view(*file).substr(p.bodyOffset + buffer->offset(), buffer->length()),
              want[i]);
  }
}

// The schema is stored twice, in the schema message and in the footer, and both copies must
// describe the same types. The type_as_ accessors return null for any other type, so each is
// asserted non-null before its details are read.
TEST(EncodeFrame, ArrowTypes) {
  const DataFrame f = mixedFrame(2);  // i Int64, d Float64, b Bool, s String, t Time
  const auto file = encodeOk(f);
  ASSERT_TRUE(file.has_value());
  Parsed p;
  ASSERT_TRUE(parse(*file, p));
  for (const ar::Schema* schema : {p.schemaMessage->header_as_Schema(), p.footer->schema()}) {
    const auto& fields = *schema->fields();
    ASSERT_EQ(fields.size(), 5u);
    for (const ar::Field* field : fields) {
      EXPECT_FALSE(field->nullable());
      ASSERT_NE(field->children(), nullptr);
      EXPECT_EQ(field->children()->size(), 0u);
    }
    ASSERT_NE(fields.Get(0)->type_as_Int(), nullptr);
    EXPECT_EQ(fields.Get(0)->type_as_Int()->bit_width(), 64);
    EXPECT_TRUE(fields.Get(0)->type_as_Int()->is_signed());
    ASSERT_NE(fields.Get(1)->type_as_FloatingPoint(), nullptr);
    EXPECT_EQ(fields.Get(1)->type_as_FloatingPoint()->precision(), ar::Precision::DOUBLE);
    EXPECT_NE(fields.Get(2)->type_as_Bool(), nullptr);
    EXPECT_NE(fields.Get(3)->type_as_Utf8(), nullptr);
    ASSERT_NE(fields.Get(4)->type_as_Timestamp(), nullptr);
    EXPECT_EQ(fields.Get(4)->type_as_Timestamp()->unit(), ar::TimeUnit::NANOSECOND);
    // The timezone has to be absent altogether; an empty string stored in the file would give a
    // non-null pointer and fail here.
    EXPECT_EQ(fields.Get(4)->type_as_Timestamp()->timezone(), nullptr);
  }
}

TEST(EncodeFrame, Metadata) {
  // Every field gets a single value so that the fields of a frame agree in length. A displayName
  // of nullopt leaves the config untouched, while "" sets a config with an empty name; the cases
  // below expect no config key for the first and "{}" for the second.
  auto field = [](std::string name, std::optional<FieldLabels> labels,
                  std::optional<std::string> displayName) {
    DataField f = NewDataField(std::move(name), std::move(labels), FieldValues::Int64s({1}));
    if (displayName) f.config = FieldDisplayConfig{*displayName};
    return f;
  };
  struct Case {
    const char* name;
    DataFrame frame;
    Pairs wantSchema;
    std::vector<std::pair<std::string, Pairs>> wantFields;  // Arrow name, metadata
  };
  const FieldLabels hostA = {{"host", "a"}};
  std::vector<Case> cases = {
      {"time series frame",
       DataFrame{.name = "host:a",
                 .fields = {field("time", hostA, std::nullopt), field("value", hostA, "value")},
                 .refId = "A",
                 .meta = FrameMetaInfo{"graph"}},
       {{"meta", R"({"preferredVisualisationType":"graph"})"}, {"name", "host:a"}, {"refId", "A"}},
       {{"time", {{"labels", R"({"host":"a"})"}, {"name", "time"}}},
        {"value",
         {{"config", R"({"displayName":"value"})"},
          {"labels", R"({"host":"a"})"},
          {"name", "value"}}}}},
      {"table field, empty refId",
       DataFrame{.name = "response",
                 .fields = {field("c", std::nullopt, std::nullopt)},
                 .refId = "",
                 .meta = FrameMetaInfo{"table"}},
       {{"meta", R"({"preferredVisualisationType":"table"})"}, {"name", "response"}, {"refId", ""}},
       {{"c", {{"name", "c"}}}}},
      {"labels sorted, empty labels and display name, escaping",
       DataFrame{
           .name = "",
           .fields = {field("a", FieldLabels{{"z", "1"}, {"dc", "x"}, {"host", "<b>"}}, "a<b&c"),
                      field("b", FieldLabels{}, ""), field("", std::nullopt, std::nullopt)},
           .refId = "B",
           .meta = FrameMetaInfo{""}},
       {{"meta", "{}"}, {"name", ""}, {"refId", "B"}},
       {{"a",
         {{"config", R"({"displayName":"a\u003cb\u0026c"})"},
          {"labels", R"({"dc":"x","host":"\u003cb\u003e","z":"1"})"},
          {"name", "a"}}},
        {"b", {{"config", "{}"}, {"labels", "{}"}, {"name", "b"}}},
        {"", {{"name", ""}}}}},
      {"no meta, same names twice",
       DataFrame{.name = "dup",
                 .fields = {field("x", std::nullopt, std::nullopt),
                            field("x", std::nullopt, std::nullopt)},
                 .refId = "C",
                 .meta = std::nullopt},
       {{"name", "dup"}, {"refId", "C"}},
       {{"x", {{"name", "x"}}}, {"x", {{"name", "x"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = encodeOk(c.frame);
    ASSERT_TRUE(file.has_value());
    Parsed p;
    ASSERT_TRUE(parse(*file, p));
    for (const ar::Schema* schema : {p.schemaMessage->header_as_Schema(), p.footer->schema()}) {
      EXPECT_EQ(pairs(schema->custom_metadata()), c.wantSchema);
      ASSERT_EQ(schema->fields()->size(), c.wantFields.size());
      for (std::size_t i = 0; i < c.wantFields.size(); ++i) {
        const ar::Field* f = schema->fields()->Get(static_cast<flatbuffers::uoffset_t>(i));
        EXPECT_EQ(f->name()->str(), c.wantFields[i].first);
        EXPECT_EQ(pairs(f->custom_metadata()), c.wantFields[i].second);
      }
    }
  }
}

// Lengths are compared with field 0, not with the neighbouring field, and only the first mismatch
// is reported: for 4, 4, 4, 3, 9 the error names field 3 and says nothing of field 4. A field 0
// without values does not switch the check off, as 0, 1, 5 shows.
TEST(EncodeFrame, DifferentFieldLengths) {
  struct Case {
    std::vector<std::size_t> lengths;
    const char* want;
  };
  const Case cases[] = {
      {{2, 3}, "frame has different field lengths, field 0 is len 2 but field 1 is len 3"},
      {{2, 2, 0}, "frame has different field lengths, field 0 is len 2 but field 2 is len 0"},
      {{0, 1, 5}, "frame has different field lengths, field 0 is len 0 but field 1 is len 1"},
      {{4, 4, 4, 3, 9}, "frame has different field lengths, field 0 is len 4 but field 3 is len 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    DataFrame f{.name = "x", .fields = {}, .refId = "A", .meta = {}};
    for (std::size_t n : c.lengths) {
      f.fields.push_back(
          NewDataField("v", std::nullopt, FieldValues::Float64s(std::vector<double>(n, 1.0))));
    }
    const auto file = EncodeFrame(f);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().message, c.want);
  }
}

TEST(EncodeFrames, OneFilePerFrameOrFirstErrorOnly) {
  const auto empty = EncodeFrames({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Frames of different shapes in one call: each file must equal the frame encoded alone.
  const std::vector<DataFrame> good = {
      mixedFrame(9), mixedFrame(0), DataFrame{.name = "e", .fields = {}, .refId = "Z", .meta = {}},
      mixedFrame(2)};
  // One call reuses its flatbuffer builders for all frames. Putting a frame without rows right
  // after one with nine would reveal metadata left over from the earlier frame.
  const auto files = EncodeFrames(good);
  ASSERT_TRUE(files.has_value()) << files.error().message;
  ASSERT_EQ(files->size(), good.size());
  for (std::size_t i = 0; i < good.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*files)[i], *EncodeFrame(good[i]));
  }

  std::vector<DataFrame> bad = {mixedFrame(1), mixedFrame(2), mixedFrame(3)};
  // Field 3 is the string column, so the second frame now has three strings beside two rows
  // elsewhere. The first frame is valid, yet the call must return the error alone and not the file
  // already encoded.
  bad[1].fields[3].values.AppendString("extra");
  const auto failed = EncodeFrames(bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "frame has different field lengths, field 0 is len 2 but field 3 is len 3");
}

TEST(EncodeFramePieces, SameBytesAsOneFileWithTheColumnsBorrowed) {
  std::vector<DataFrame> frames = {
      DataFrame{.name = "no fields", .fields = {}, .refId = "A", .meta = {}},
      mixedFrame(0),  // fields without values
      mixedFrame(1),
      mixedFrame(7),   // a partial byte of booleans, strings needing padding
      mixedFrame(17),  // offsets needing padding
      mixedFrame(60'000),
  };
  // Seven strings, to match the frame's seven rows, with 11 bytes in total that are padded to 16.
  // The replacement has to come before the encoding, because the pieces borrow the columns and
  // frames must not change afterwards.
  frames[3].fields[3].values = FieldValues::Strings({"a", "bc", "", "d", "e\n", "fgh", "ij"});
  auto encoded = EncodeFramePieces(frames);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message;
  // Moving the list (and so each element) must leave every piece where it points.
  const std::vector<FramePieces> pieces = std::move(*encoded);
  ASSERT_EQ(pieces.size(), frames.size());
  for (std::size_t f = 0; f < frames.size(); ++f) {
    SCOPED_TRACE(f);
    const auto file = encodeOk(frames[f]);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(pieces[f].Join(), *file);
    std::size_t total = 0;
    for (const auto piece : pieces[f].pieces()) {
      EXPECT_FALSE(piece.empty());
      total += piece.size();
    }
    EXPECT_EQ(total, pieces[f].size());
    EXPECT_EQ(pieces[f].size(), file->size());
    // Frames without rows have no body, so there are no columns to look for. The fields are tested
    // for emptiness first because fields[0] exists only if there are some.
    if (frames[f].fields.empty() || frames[f].fields[0].values.empty()) continue;
    // Each column's values are sent from where the frame keeps them, not from a copy.
    for (const DataField& field : frames[f].fields) {
      const FieldValues& v = field.values;
      std::vector<const void*> columns;
      switch (v.type()) {
        case FieldValueType::kInt64:
        case FieldValueType::kTime:
          // Times are kept as 64-bit integers too, so the same accessor serves both types.
          columns = {v.int64s().data()};
          break;
        case FieldValueType::kFloat64:
          columns = {v.float64s().data()};
          break;
        case FieldValueType::kString:
          columns = {v.stringOffsets().data()};
          // The last offset is the total number of string bytes. In the one-row frame the only
          // string is empty, so the total is 0 and there is no range to find, since no piece may
          // be empty.
          if (v.stringOffsets().back() > 0) columns.push_back(v.stringBytes().data());
          break;
        case FieldValueType::kBool:
          break;  // packed into bits, necessarily a copy
      }
      for (const void* column : columns) {
        // Compares addresses, not contents: some piece must begin at the column's first byte in
        // the frame. An equal copy elsewhere in memory would pass the Join comparison above but
        // fail here.
        EXPECT_TRUE(std::ranges::any_of(pieces[f].pieces(),
                                        [column](auto piece) { return piece.data() == column; }))
            << "column " << field.name << " copied";
      }
    }
  }
}

TEST(EncodeFramePieces, FirstErrorOnly) {
  const auto none = EncodeFramePieces({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  std::vector<DataFrame> bad = {mixedFrame(1), mixedFrame(2), mixedFrame(3)};
  // Gives the last frame four values in field 1 beside three in field 0, so the error arises only
  // after two frames have been laid out successfully.
  bad[2].fields[1].values.AppendFloat64(1);
  const auto failed = EncodeFramePieces(bad);
  ASSERT_FALSE(failed.has_value());
  // The expected text comes from EncodeFrames on the same input, which ties the two functions to
  // the same error without spelling it out again.
  EXPECT_EQ(failed.error().message, EncodeFrames(bad).error().message);
}

}  // namespace
}  // namespace tarnvik::frames

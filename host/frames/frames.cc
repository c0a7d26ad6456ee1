#include "host/frames/frames.h"

#include <flatbuffers/flatbuffers.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/frames/arrow_format_generated.h"
#include "host/frames/ipc_writer.h"
#include "host/frames/json_writer.h"

namespace tarnvik::frames {
namespace {

namespace fb = ::flatbuffers;
namespace ar = ::tarnvik::frames::arrow;
using internal::BodyBuffer;

using KeyValues = fb::Offset<fb::Vector<fb::Offset<ar::KeyValue>>>;

// The JSON texts of one frame. They are made once and written into both copies of the schema
// (the schema message and the footer).
struct FieldTexts {
  std::optional<std::string> config;
  std::optional<std::string> labels;
};

struct FrameTexts {
  std::optional<std::string> meta;
  std::vector<FieldTexts> fields;
};

FrameTexts frameTexts(const DataFrame& frame) {
  FrameTexts texts;
  if (frame.meta) {
    JsonObjectWriter w;
    if (!frame.meta->preferredVisualisation.empty()) {
      w.String("preferredVisualisationType", frame.meta->preferredVisualisation);
    }
    texts.meta = w.Finish();
  }
  texts.fields.reserve(frame.fields.size());
  for (const DataField& field : frame.fields) {
    FieldTexts& t = texts.fields.emplace_back();
    if (field.config) {
      JsonObjectWriter w;
      if (!field.config->displayName.empty()) w.String("displayName", field.config->displayName);
      t.config = w.Finish();
    }
    if (field.labels) {
      // FieldLabels is a std::map, which iterates in ascending byte order: the order Grafana
      // writes label keys in.
      JsonObjectWriter w;
      for (const auto& [key, value] : *field.labels) w.String(key, value);
      t.labels = w.Finish();
    }
  }
  return texts;
}

// The rows of every field, or the error naming the first field that differs from field 0.
Result<std::size_t> rowCount(const DataFrame& frame) {
  if (frame.fields.empty()) return 0;
  const std::size_t rows = frame.fields[0].values.size();
  for (std::size_t i = 1; i < frame.fields.size(); ++i) {
    const std::size_t n = frame.fields[i].values.size();
    if (n != rows) {
      return Fail("frame has different field lengths, field 0 is len " + std::to_string(rows) +
                  " but field " + std::to_string(i) + " is len " + std::to_string(n));
    }
  }
  return rows;
}

// Keys must be given in ascending byte order; absent values are left out.
KeyValues keyValues(
    fb::FlatBufferBuilder& b,
    std::initializer_list<std::pair<std::string_view, std::optional<std::string_view>>> members) {
  std::vector<fb::Offset<ar::KeyValue>> out;
  out.reserve(members.size());
  for (const auto& [key, value] : members) {
    if (!value) continue;
    const auto k = b.CreateString(key.data(), key.size());
    const auto v = b.CreateString(value->data(), value->size());
    out.push_back(ar::CreateKeyValue(b, k, v));
  }
  return b.CreateVector(out);
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

std::pair<ar::Type, fb::Offset<void>> arrowType(fb::FlatBufferBuilder& b, FieldValueType type) {
  switch (type) {
    case FieldValueType::kInt64:
      return {ar::Type::Int, ar::CreateInt(b, /*bit_width=*/64, /*is_signed=*/true).Union()};
    case FieldValueType::kFloat64:
      return {ar::Type::FloatingPoint, ar::CreateFloatingPoint(b, ar::Precision::DOUBLE).Union()};
    case FieldValueType::kBool:
      return {ar::Type::Bool, ar::CreateBool(b).Union()};
    case FieldValueType::kString:
      return {ar::Type::Utf8, ar::CreateUtf8(b).Union()};
    case FieldValueType::kTime:
      // No timezone: Grafana reads a zone-less timestamp as an instant in UTC.
      return {ar::Type::Timestamp, ar::CreateTimestamp(b, ar::TimeUnit::NANOSECOND).Union()};
  }
  return {ar::Type::NONE, 0};
}

fb::Offset<ar::Schema> buildSchema(fb::FlatBufferBuilder& b, const DataFrame& frame,
                                   const FrameTexts& texts) {
  std::vector<fb::Offset<ar::Field>> fields;
  fields.reserve(frame.fields.size());
  for (std::size_t i = 0; i < frame.fields.size(); ++i) {
    const DataField& field = frame.fields[i];
    const auto name = b.CreateString(field.name.data(), field.name.size());
    const auto [typeType, type] = arrowType(b, field.values.type());
    // Arrow's own readers insist on a children vector, even an empty one.
    const auto children = b.CreateVector(std::vector<fb::Offset<ar::Field>>{});
    const auto metadata = keyValues(b, {{"config", view(texts.fields[i].config)},
                                        {"labels", view(texts.fields[i].labels)},
                                        {"name", field.name}});
    fields.push_back(
        ar::CreateField(b, name, /*nullable=*/false, typeType, type, children, metadata));
  }
  const auto fieldVector = b.CreateVector(fields);
  const auto metadata =
      keyValues(b, {{"meta", view(texts.meta)}, {"name", frame.name}, {"refId", frame.refId}});
  return ar::CreateSchema(b, ar::Endianness::Little, fieldVector, metadata);
}

// The body buffers of every field, in field order: Arrow's buffer order per type, each
// starting with an empty validity bitmap because no value is ever null.
std::vector<BodyBuffer> bodyBuffers(const DataFrame& frame, std::size_t rows) {
  std::vector<BodyBuffer> buffers;
  buffers.reserve(frame.fields.size() * 3);
  for (const DataField& field : frame.fields) {
    const FieldValues& v = field.values;
    buffers.push_back({});  // validity
    switch (v.type()) {
      case FieldValueType::kInt64:
      case FieldValueType::kTime:
        buffers.push_back({.data = v.int64s().data(), .count = rows * sizeof(std::int64_t)});
        break;
      case FieldValueType::kFloat64:
        buffers.push_back({.data = v.float64s().data(), .count = rows * sizeof(double)});
        break;
      case FieldValueType::kBool:
        buffers.push_back(
            {.kind = BodyBuffer::Kind::kBits, .data = v.bools().data(), .count = rows});
        break;
      case FieldValueType::kString: {
        const auto offsets = v.stringOffsets();
        buffers.push_back({.data = offsets.data(), .count = offsets.size_bytes()});
        buffers.push_back(
            {.data = v.stringBytes().data(), .count = static_cast<std::size_t>(offsets[rows])});
        break;
      }
    }
  }
  return buffers;
}

// One set of builders serves all frames of an EncodeFrames call.
struct Builders {
  fb::FlatBufferBuilder schema{1024};
  fb::FlatBufferBuilder batch{1024};
  fb::FlatBufferBuilder footer{1024};
};

std::span<const std::uint8_t> bytes(const fb::FlatBufferBuilder& b) {
  return {b.GetBufferPointer(), b.GetSize()};
}

// Lays `frame` out as the parts of one file: metadata in `builders`, body buffers in `body`.
// Both outputs (one string, or pieces) are written from these parts, so they agree byte for
// byte.
Result<internal::IpcFileParts> layOut(const DataFrame& frame, Builders& builders,
                                      std::vector<BodyBuffer>& body) {
  const auto rows = rowCount(frame);
  if (!rows) return std::unexpected(rows.error());
  const FrameTexts texts = frameTexts(frame);

  fb::FlatBufferBuilder& sb = builders.schema;
  sb.Clear();
  const auto schema = buildSchema(sb, frame, texts);
  sb.Finish(ar::CreateMessage(sb, ar::MetadataVersion::V4, ar::MessageHeader::Schema,
                              schema.Union(), /*body_length=*/0));

  // All rows go into one record batch; a frame without rows has none, which readers take as
  // an empty table with the full schema.
  body.clear();
  std::size_t bodyLength = 0;
  fb::FlatBufferBuilder& bb = builders.batch;
  bb.Clear();
  if (*rows > 0) {
    body = bodyBuffers(frame, *rows);
    bodyLength = internal::LayOutBody(body);
    std::vector<ar::FieldNode> nodes(frame.fields.size(),
                                     ar::FieldNode(static_cast<std::int64_t>(*rows), 0));
    std::vector<ar::Buffer> buffers;
    buffers.reserve(body.size());
    for (const BodyBuffer& b : body) {
      buffers.emplace_back(static_cast<std::int64_t>(b.offset),
                           static_cast<std::int64_t>(b.length));
    }
    const auto nodeVector = bb.CreateVectorOfStructs(nodes);
    const auto bufferVector = bb.CreateVectorOfStructs(buffers);
    const auto batch =
        ar::CreateRecordBatch(bb, static_cast<std::int64_t>(*rows), nodeVector, bufferVector);
    bb.Finish(ar::CreateMessage(bb, ar::MetadataVersion::V4, ar::MessageHeader::RecordBatch,
                                batch.Union(), static_cast<std::int64_t>(bodyLength)));
  }

  fb::FlatBufferBuilder& fbb = builders.footer;
  fbb.Clear();
  std::vector<ar::Block> blocks;
  if (*rows > 0) {
    blocks.emplace_back(static_cast<std::int64_t>(internal::OffsetAfterSchema(sb.GetSize())),
                        static_cast<std::int32_t>(internal::FramedMetadataLength(bb.GetSize())),
                        static_cast<std::int64_t>(bodyLength));
  }
  const auto footerSchema = buildSchema(fbb, frame, texts);
  const auto dictionaries = fbb.CreateVectorOfStructs(std::vector<ar::Block>{});
  const auto recordBatches = fbb.CreateVectorOfStructs(blocks);
  fbb.Finish(
      ar::CreateFooter(fbb, ar::MetadataVersion::V4, footerSchema, dictionaries, recordBatches));

  return internal::IpcFileParts{
      .schemaMetadata = bytes(sb),
      .batchMetadata = *rows > 0 ? bytes(bb) : std::span<const std::uint8_t>(),
      .body = body,
      .bodyLength = bodyLength,
      .footer = bytes(fbb),
  };
}

Result<std::string> encode(const DataFrame& frame, Builders& builders) {
  std::vector<BodyBuffer> body;
  const auto parts = layOut(frame, builders, body);
  if (!parts) return std::unexpected(parts.error());
  return internal::WriteIpcFile(*parts);
}

}  // namespace

Result<std::string> EncodeFrame(const DataFrame& frame) {
  Builders builders;
  return encode(frame, builders);
}

Result<std::vector<std::string>> EncodeFrames(const std::vector<DataFrame>& frames) {
  Builders builders;
  std::vector<std::string> files;
  files.reserve(frames.size());
  for (const DataFrame& frame : frames) {
    auto file = encode(frame, builders);
    if (!file) return std::unexpected(file.error());
    files.push_back(std::move(*file));
  }
  return files;
}

Result<std::vector<FramePieces>> EncodeFramePieces(const std::vector<DataFrame>& frames) {
  std::vector<FramePieces> files;
  files.reserve(frames.size());
  auto done = ForEachFramePieces(
      frames, [&](std::size_t, FramePieces p) { files.push_back(std::move(p)); });
  if (!done) return std::unexpected(done.error());
  return files;
}

Result<void> ForEachFramePieces(std::span<const DataFrame> frames,
                                const std::function<void(std::size_t, FramePieces)>& take) {
  Builders builders;
  std::vector<BodyBuffer> body;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto parts = layOut(frames[i], builders, body);
    if (!parts) return std::unexpected(parts.error());
    take(i, internal::GatherIpcFile(*parts));
  }
  return {};
}

}  // namespace tarnvik::frames

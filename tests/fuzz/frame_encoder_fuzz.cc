// The frame encoder over fuzzer-made frames, with the produced Arrow IPC file read back by a
// small reader written here (its own flatbuffer walking, not the generated code): magic at
// both ends, the footer's length and place, the schema message at offset 8, every block of
// the footer pointing at an 8-aligned record batch message whose metadata length, body length,
// field nodes and buffers agree with the block and the frame, and the values themselves.
// Frames whose fields differ in length must fail with the encoder's message instead.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "host/frames/frames.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarnvik::fuzz {
namespace {

// Bounds-checked little-endian reads from the file; any read outside it is a finding.
class Bytes {
 public:
  explicit Bytes(std::string_view b) : b_(b) {}
  template <class T>
  T At(std::size_t pos) const {
    // The size is subtracted instead of adding to `pos`, because a corrupt offset near the top of
    // the range would wrap the sum. With 20 bytes and pos 18, a 4-byte read fails, as 4 > 2.
    FuzzCheck(pos <= b_.size() && sizeof(T) <= b_.size() - pos, "read outside the file");
    T v;
    std::memcpy(&v, b_.data() + pos, sizeof(T));
    return v;
  }
  [[nodiscard]] std::string_view Slice(std::size_t pos, std::size_t n) const {
    FuzzCheck(pos <= b_.size() && n <= b_.size() - pos, "slice outside the file");
    return b_.substr(pos, n);
  }
  [[nodiscard]] std::size_t size() const { return b_.size(); }

 private:
  // Not owned: the file must outlive this object and the tables that point to it.
  std::string_view b_;
};

// A flatbuffer table at absolute position `pos`, with fields found through its vtable.
struct Table {
  const Bytes* f;
  std::size_t pos;

  [[nodiscard]] std::size_t Field(int i) const {  // absolute position, 0 when absent
    // The table's first four bytes hold a signed distance back to the vtable, which may lie on
    // either side. A negative result turns into a huge position, and the read of `vsize` rejects
    // it.
    const auto vtable =
        static_cast<std::size_t>(static_cast<std::int64_t>(pos) - f->At<std::int32_t>(pos));
    const auto vsize = f->At<std::uint16_t>(vtable);
    // The vtable opens with two 16-bit sizes, its own and the table's, so field slots begin at
    // byte 4. Field 3 has slot 10 and needs a vtable of at least 12 bytes.
    const auto slot = static_cast<std::size_t>(4 + 2 * i);
    // A writer may cut absent trailing fields off the vtable, so a short one means absent, not
    // broken.
    if (slot + 2 > vsize) return 0;
    const auto off = f->At<std::uint16_t>(vtable + slot);
    return off == 0 ? 0 : pos + off;
  }
  template <class T>
  T Scalar(int i, T fallback) const {
    const std::size_t p = Field(i);
    // Writers may omit a field equal to its default, so pass the schema's default, or an
    // impossible value such as -1 where absence must fail the check.
    return p == 0 ? fallback : f->At<T>(p);
  }
  [[nodiscard]] std::size_t Ref(int i) const {  // target of an offset field, 0 when absent
    const std::size_t p = Field(i);
    // Offsets count from the place they are stored, not from the start of the table or file.
    return p == 0 ? 0 : p + f->At<std::uint32_t>(p);
  }
  [[nodiscard]] Table Sub(int i) const {
    const std::size_t p = Ref(i);
    FuzzCheck(p != 0, "a required table is absent");
    return {f, p};
  }
  [[nodiscard]] std::string_view String(int i) const {
    const std::size_t p = Ref(i);
    if (p == 0) return {};
    return f->Slice(p + 4, f->At<std::uint32_t>(p));
  }
  // A vector: its element count and the position of its first element.
  [[nodiscard]] std::pair<std::size_t, std::size_t> Vector(int i) const {
    const std::size_t p = Ref(i);
    if (p == 0) return {0, 0};
    return {f->At<std::uint32_t>(p), p + 4};
  }
};

Table root(const Bytes& f, std::size_t start) { return {&f, start + f.At<std::uint32_t>(start)}; }

constexpr std::uint8_t kSchemaHeader = 1, kRecordBatchHeader = 3;
constexpr std::int16_t kV4 = 3;

// The message framed at `offset`: continuation marker and padded metadata length; returns
// the root table of the Message and the metadata length with its prefix.
std::pair<Table, std::size_t> message(const Bytes& f, std::size_t offset) {
  FuzzCheck(offset % 8 == 0, "a message does not start 8-aligned");
  FuzzCheck(f.At<std::uint32_t>(offset) == 0xFFFFFFFF, "a message lacks the continuation marker");
  const auto m = f.At<std::int32_t>(offset + 4);
  FuzzCheck(m > 0 && m % 8 == 0, "message metadata is not padded to 8 bytes");
  const Table msg = root(f, offset + 8);
  FuzzCheck(msg.pos < offset + 8 + static_cast<std::size_t>(m), "message table past its metadata");
  FuzzCheck(msg.Scalar<std::int16_t>(0, 0) == kV4, "message is not metadata V4");
  // The stored length leaves out the 8-byte prefix, while a footer block's length counts it. A
  // stored 248 returns 256.
  return {msg, 8 + static_cast<std::size_t>(m)};
}

std::size_t bufferCount(FieldValueType t) { return t == FieldValueType::kString ? 3 : 2; }

void checkFile(const DataFrame& frame, std::size_t rows, std::string_view file) {
  const Bytes f(file);
  // The fixed parts take 18 bytes: 8 of padded magic, then 4 of footer length and 6 of magic at
  // the end. The view needs its explicit length, or it would stop at the first NUL.
  FuzzCheck(file.size() >= 8 + 10 && file.substr(0, 8) == std::string_view("ARROW1\0\0", 8),
            "file does not start with the padded magic");
  FuzzCheck(file.substr(file.size() - 6) == "ARROW1", "file does not end with the magic");
  const auto footerLength = f.At<std::int32_t>(file.size() - 10);
  // This bound keeps the subtraction below from wrapping and the footer behind the leading magic.
  // In a 500-byte file with a 200-byte footer, the footer starts at 290.
  FuzzCheck(footerLength > 0 && static_cast<std::size_t>(footerLength) <= file.size() - 18,
            "footer length does not fit the file");
  const std::size_t footerStart = file.size() - 10 - static_cast<std::size_t>(footerLength);

  const Table footer = root(f, footerStart);
  FuzzCheck(footer.Scalar<std::int16_t>(0, 0) == kV4, "footer is not metadata V4");
  const Table schema = footer.Sub(1);
  FuzzCheck(schema.Scalar<std::int16_t>(0, 0) == 0, "schema is not little endian");
  const auto [fieldCount, fieldsAt] = schema.Vector(1);
  FuzzCheck(fieldCount == frame.fields.size(), "footer schema has another field count");
  for (std::size_t i = 0; i < fieldCount; ++i) {
    const std::size_t p = fieldsAt + 4 * i;
    const Table field{&f, p + f.At<std::uint32_t>(p)};
    FuzzCheck(field.String(0) == frame.fields[i].name, "footer schema names a field wrongly");
  }
  FuzzCheck(footer.Vector(2).first == 0, "footer lists dictionaries");

  // The schema message right after the magic.
  const auto [schemaMsg, schemaFramed] = message(f, 8);
  FuzzCheck(schemaMsg.Scalar<std::uint8_t>(1, 0) == kSchemaHeader, "first message is no schema");
  FuzzCheck(schemaMsg.Scalar<std::int64_t>(3, 0) == 0, "schema message has a body");
  const std::size_t afterSchema = 8 + schemaFramed;

  const auto [blockCount, blocksAt] = footer.Vector(3);
  // A frame without rows gets a schema but no batch, and then the loop below checks nothing.
  FuzzCheck(blockCount == (rows > 0 ? 1u : 0u), "footer has the wrong number of batches");
  // `end` is the first byte a batch may occupy; it moves past each body, so blocks must come in
  // file order.
  std::size_t end = afterSchema;
  for (std::size_t b = 0; b < blockCount; ++b) {
    // A block is a 24-byte struct stored inline: 64-bit offset, 32-bit metadata length, 4 bytes of
    // padding, 64-bit body length.
    const std::size_t at = blocksAt + 24 * b;
    const auto offset = f.At<std::int64_t>(at);
    const auto metaLength = f.At<std::int32_t>(at + 8);
    const auto bodyLength = f.At<std::int64_t>(at + 16);
    FuzzCheck(offset >= 0 && static_cast<std::size_t>(offset) >= end, "block overlaps");
    FuzzCheck(metaLength > 0 && bodyLength >= 0 && bodyLength % 8 == 0, "bad block lengths");
    const auto [msg, framed] = message(f, static_cast<std::size_t>(offset));
    FuzzCheck(framed == static_cast<std::size_t>(metaLength), "block metadata length differs");
    FuzzCheck(msg.Scalar<std::uint8_t>(1, 0) == kRecordBatchHeader, "block is no record batch");
    // An omitted body length reads as -1 and fails, as `bodyLength` is already known not to be
    // negative.
    FuzzCheck(msg.Scalar<std::int64_t>(3, -1) == bodyLength, "message body length differs");
    const std::size_t bodyAt = static_cast<std::size_t>(offset) + framed;
    end = bodyAt + static_cast<std::size_t>(bodyLength);
    FuzzCheck(end <= footerStart, "a batch runs into the footer");

    const Table batch = msg.Sub(2);
    FuzzCheck(batch.Scalar<std::int64_t>(0, -1) == static_cast<std::int64_t>(rows),
              "batch length is not the row count");
    const auto [nodeCount, nodesAt] = batch.Vector(1);
    FuzzCheck(nodeCount == frame.fields.size(), "batch has another field node count");
    for (std::size_t n = 0; n < nodeCount; ++n) {
      FuzzCheck(f.At<std::int64_t>(nodesAt + 16 * n) == static_cast<std::int64_t>(rows) &&
                    f.At<std::int64_t>(nodesAt + 16 * n + 8) == 0,
                "field node length or null count is wrong");
    }
    const auto [bufCount, bufsAt] = batch.Vector(2);
    // An int64, a string and a bool column want 2 + 3 + 2 = 7 buffers.
    std::size_t want = 0;
    for (const DataField& field : frame.fields) want += bufferCount(field.values.type());
    FuzzCheck(bufCount == want, "batch has another buffer count");
    auto buffer = [&, bufsAt = bufsAt](std::size_t i) {
      const auto o = f.At<std::int64_t>(bufsAt + 16 * i);
      const auto l = f.At<std::int64_t>(bufsAt + 16 * i + 8);
      FuzzCheck(o >= 0 && l >= 0 && o % 8 == 0, "buffer offset is negative or unaligned");
      FuzzCheck(o + l <= bodyLength, "buffer runs past the body");
      return f.Slice(bodyAt + static_cast<std::size_t>(o), static_cast<std::size_t>(l));
    };
    // The buffers of all fields form one flat list, so each case must step over exactly
    // `bufferCount` entries. A string field followed by a bool takes 0 to 2, then 3 and 4.
    std::size_t next = 0;
    for (const DataField& field : frame.fields) {
      const FieldValues& v = field.values;
      ++next;  // validity: no value is ever null
      switch (v.type()) {
        case FieldValueType::kInt64:
        case FieldValueType::kTime:
        case FieldValueType::kFloat64: {
          const std::string_view data = buffer(next++);
          const void* values = v.type() == FieldValueType::kFloat64
                                   ? static_cast<const void*>(v.float64s().data())
                                   : static_cast<const void*>(v.int64s().data());
          // Comparing bytes instead of doubles lets identical NaNs match and tells -0 from 0. A
          // longer buffer passes, since its length may include padding.
          FuzzCheck(data.size() >= rows * 8 && std::memcmp(data.data(), values, rows * 8) == 0,
                    "fixed-width values differ");
          break;
        }
        case FieldValueType::kBool: {
          const std::string_view bits = buffer(next++);
          FuzzCheck(bits.size() * 8 >= rows, "bit buffer too short");
          for (std::size_t r = 0; r < rows; ++r) {
            // Bits run from the lowest up: row 10 is bit 2 of byte 1.
            const bool bit = (static_cast<unsigned char>(bits[r / 8]) >> (r % 8)) & 1;
            FuzzCheck(bit == (v.bools()[r] != 0), "boolean values differ");
          }
          break;
        }
        case FieldValueType::kString: {
          const std::string_view offsets = buffer(next++);
          const std::string_view data = buffer(next++);
          // Strings need one more offset than rows: "ab", "", "c" give 0, 2, 2, 3.
          FuzzCheck(offsets.size() >= (rows + 1) * 4 &&
                        std::memcmp(offsets.data(), v.stringOffsets().data(), (rows + 1) * 4) == 0,
                    "string offsets differ");
          const auto total = static_cast<std::size_t>(v.stringOffsets()[rows]);
          // With no bytes the comparison is skipped, because `data()` may then be null, which
          // memcmp does not accept.
          FuzzCheck(
              data.size() >= total &&
                  (total == 0 || std::memcmp(data.data(), v.stringBytes().data(), total) == 0),
              "string bytes differ");
          break;
        }
      }
    }
  }
}

// Once the input runs out the reader yields zeros, so the column still gets its full `rows`
// values.
FieldValues values(Input& in, FieldValueType type, std::size_t rows) {
  FieldValues v(type);
  for (std::size_t r = 0; r < rows; ++r) {
    switch (type) {
      case FieldValueType::kInt64:
        v.AppendInt64(static_cast<std::int64_t>(in.U64()));
        break;
      case FieldValueType::kTime:
        v.AppendTime(Instant(Duration(static_cast<std::int64_t>(in.U64()))));
        break;
      case FieldValueType::kFloat64: {
        const std::uint64_t bits = in.U64();
        double d;
        std::memcpy(&d, &bits, 8);
        v.AppendFloat64(d);
        break;
      }
      case FieldValueType::kBool:
        v.AppendBool(in.Bool());
        break;
      case FieldValueType::kString:
        v.AppendString(in.Text(6));
        break;
    }
  }
  return v;
}

}  // namespace
}  // namespace tarnvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnvik;
  using namespace tarnvik::fuzz;
  Input in(data, size);
  DataFrame frame;
  const std::uint8_t head = in.Byte();
  frame.name = in.Text(8);
  frame.refId = in.Text(4);
  if (head & 1) frame.meta = FrameMetaInfo{.preferredVisualisation = in.Text(6)};
  const std::size_t fieldCount = in.Byte() % 7;
  const std::uint8_t r = in.Byte();
  // 0x05 gives 5 rows and 0x85 gives 5 * 9 = 45, with 1143 as the largest count.
  const std::size_t rows = (r & 0x80) ? (r & 0x7f) * 9u : (r & 0x1f);
  // With bit 1, one field gets another length and the frame must be refused.
  const std::size_t odd = (head & 2) && fieldCount > 1 ? 1 + in.Byte() % (fieldCount - 1) : 0;
  for (std::size_t i = 0; i < fieldCount; ++i) {
    const std::uint8_t shape = in.Byte();
    // The remainder must stay within the enumerators, as `values` has no default case. Bits 3 and
    // 4 of `shape` switch labels and the display name on, and the top two give the label count.
    const auto type = static_cast<FieldValueType>(shape % 5);
    std::optional<FieldLabels> labels;
    if (shape & 0x08) {
      labels.emplace();
      // The right side of an assignment is evaluated first, so the value is drawn before its key.
      // A repeated key overwrites, leaving fewer labels.
      for (int l = 0; l < (shape >> 6); ++l) (*labels)[in.Text(4)] = in.Text(4);
    }
    DataField field = NewDataField(in.Text(6), std::move(labels),
                                   values(in, type, i == odd && odd != 0 ? rows + 1 : rows));
    if (shape & 0x10) field.config = FieldDisplayConfig{.displayName = in.Text(6)};
    frame.fields.push_back(std::move(field));
  }

  const Result<std::string> file = frames::EncodeFrame(frame);
  if (odd != 0) {
    // A nonzero `odd` is at least 1, so field 0 keeps `rows` and is the one the message compares
    // with.
    const std::string want = "frame has different field lengths, field 0 is len " +
                             std::to_string(rows) + " but field " + std::to_string(odd) +
                             " is len " + std::to_string(rows + 1);
    FuzzCheck(!file && file.error().message == want, "unequal fields were not refused");
    return 0;
  }
  FuzzCheck(file.has_value(), "a consistent frame was refused");
  // Without fields nothing carries a length, so the rows drawn from the input do not count and no
  // batch is expected.
  checkFile(frame, fieldCount == 0 ? 0 : rows, *file);
  return 0;
}

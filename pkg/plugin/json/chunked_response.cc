#include "pkg/plugin/json/chunked_response.h"

#include <algorithm>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pkg/plugin/json/internal/chunk_splitter.h"
#include "pkg/plugin/json/internal/json_sanitize.h"
#include "pkg/plugin/json/internal/json_walk.h"
#include "pkg/plugin/json/internal/row_scanner.h"

namespace tarnvik::plugin {
namespace {

namespace ji = json_internal;
namespace od = simdjson::ondemand;

// The body is pulled in pieces of this size; the buffer holds one chunk plus one piece.
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;
static_assert(kPadding <= kChunkPadding);
constexpr std::size_t kCopySlack = 16;

constexpr std::string_view kKeys[] = {"columns", "metadata", "rows"};
enum Key { kColumns = 0, kMetadata = 1, kRows = 2 };

// `s` lies in the padded chunk, so 16 bytes from its start can always be read.
bool hasBackslash(std::string_view s) {
#if defined(__SSE2__)
  if (s.size() <= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data()));
    const auto hits =
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    return (hits & ((1u << s.size()) - 1)) != 0;
  }
#endif
  return std::memchr(s.data(), '\\', s.size()) != nullptr;
}

// What a chunk that does not start with '{' holds, for the error text.
std::string_view kindOfFirstByte(char c) {
  switch (c) {
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return (c == '-' || (c >= '0' && c <= '9')) ? "number" : "";
  }
}

// Cells and row starts of the chunk being decoded. They are written here, in memory the
// reader keeps warm from chunk to chunk, with plain inlined stores, and copied into the
// Response in one go at the end, which also sizes its vectors exactly.
template <class T>
struct Scratch {
  std::unique_ptr<T[]> data;
  std::size_t size = 0;
  std::size_t cap = 0;

  T& push() {
    if (size == cap) [[unlikely]]
      grow();
    return data[size++];
  }
  void grow() {
    const std::size_t bigger = std::max<std::size_t>(2 * cap, 4096);
    auto next = std::make_unique_for_overwrite<T[]>(bigger);
    std::copy(data.get(), data.get() + size, next.get());
    data = std::move(next);
    cap = bigger;
  }
};

// Decodes one chunk that the splitter cut out. Syntax errors end the decode at once; a value of
// the wrong kind is remembered (the first one wins) and the walk goes on, so a broken document
// reports its syntax error rather than an earlier mismatch.
class ChunkDecoder {
 public:
  // `sink`, when set, is offered the rows; `row` holds one streamed row's cells.
  ChunkDecoder(Response& out, Scratch<Cell>& cells, Scratch<std::size_t>& rowStarts,
               std::size_t len, std::size_t maxCell, RowSink* sink, Scratch<Cell>& row)
      : out_(out),
        cells_(cells),
        rowStarts_(rowStarts),
        len_(len),
        maxCell_(maxCell),
        sink_(sink),
        row_(row) {
    cells_.size = 0;
    rowStarts_.size = 0;
  }

  simdjson::error_code Object(od::object obj) {
    for (auto f : obj) {
      od::field field;
      std::string_view key;
      SIMDJSON_TRY(std::move(f).get(field));
      SIMDJSON_TRY(field.unescaped_key().get(key));
      od::value& v = field.value();
      const int k = ji::MatchKey(kKeys, key);
      // Once rows have been streamed, another layout or set of rows would change what they
      // meant: the chunk is read whole instead.
      if (streaming_ && k >= 0) return restart();
      switch (k) {
        case kColumns:
          SIMDJSON_TRY(Strings(v, kKeys[kColumns], out_.Columns));
          break;
        case kMetadata:
          SIMDJSON_TRY(Strings(v, kKeys[kMetadata], out_.Metadata));
          break;
        case kRows:
          SIMDJSON_TRY(Rows(v));
          break;
        default:
          SIMDJSON_TRY(ji::WalkValue(v, 1));  // ignored, but it must still be valid JSON
          break;
      }
    }
    return simdjson::SUCCESS;
  }

  std::optional<std::string>& mismatch() { return mismatch_; }
  // Set when decoding stopped at a cell text longer than the limit.
  [[nodiscard]] bool cellTooLong() const { return cellTooLong_; }
  // Set once rows have gone to the sink.
  [[nodiscard]] bool streamed() const { return streaming_; }
  [[nodiscard]] std::size_t streamedRows() const { return streamedRows_; }

 private:
  void noteMismatch(od::json_type found, std::string_view key, std::string_view type) {
    if (mismatch_) return;
    mismatch_ = std::string("cannot decode ")
                    .append(ji::KindName(found))
                    .append(" into member \"")
                    .append(key)
                    .append("\" of type ")
                    .append(type);
  }

  // Null leaves the member as it was; anything but an array is a mismatch.
  simdjson::error_code Strings(od::value& v, std::string_view key, std::vector<std::string>& out) {
    od::json_type t{};
    SIMDJSON_TRY(v.type().get(t));
    if (t == od::json_type::null) return ji::WalkValue(v, 1);
    if (t != od::json_type::array) {
      noteMismatch(t, key, "array of strings");
      return ji::WalkValue(v, 1);
    }
    od::array a;
    SIMDJSON_TRY(v.get_array().get(a));
    out.clear();  // of a repeated key the last value wins
    for (auto e : a) {
      od::value item;
      SIMDJSON_TRY(std::move(e).get(item));
      od::json_type it{};
      SIMDJSON_TRY(item.type().get(it));
      if (it != od::json_type::string) {
        // A null name is no mismatch: like any null it just stores nothing, here "".
        if (it != od::json_type::null) noteMismatch(it, key, "array of strings");
        SIMDJSON_TRY(ji::WalkValue(item, 2));
        if (it == od::json_type::null) out.emplace_back();
        continue;
      }
      std::string_view s;
      SIMDJSON_TRY(item.get_string().get(s));
      out.emplace_back(s);
    }
    return simdjson::SUCCESS;
  }

  simdjson::error_code Rows(od::value& v) {
    od::json_type t{};
    SIMDJSON_TRY(v.type().get(t));
    if (t == od::json_type::null) return ji::WalkValue(v, 1);
    if (t != od::json_type::array) {
      noteMismatch(t, kKeys[kRows], "array of arrays");
      return ji::WalkValue(v, 1);
    }
    od::array rows;
    SIMDJSON_TRY(v.get_array().get(rows));
    if (sink_ != nullptr && !offered_) {
      offered_ = true;
      streaming_ = sink_->Begin(out_.Columns, out_.Metadata);
      if (streaming_) plan_ = sink_->Conversions();
    }
    if (streaming_) return streamRows(rows);
    if (!out_.arena) {
      // Every text comes from distinct bytes of the chunk and never grows when decoded, so an
      // arena the size of the chunk holds them all, whatever the number of "rows" keys.
      out_.arena = std::make_unique_for_overwrite<char[]>(len_ + kCopySlack);
      write_ = out_.arena.get();
    }
    cells_.size = 0;  // of a repeated key the last value wins
    rowStarts_.size = 0;
    rowStarts_.push() = 0;
    for (auto r : rows) {
      od::value row;
      SIMDJSON_TRY(std::move(r).get(row));
      od::array cells;
      if (const auto e = row.get_array().get(cells)) {
        // Not an array: get_array has consumed nothing, so the value can still be walked. A
        // null row stores nothing and so is a row without cells.
        od::json_type rt{};
        if (e != simdjson::INCORRECT_TYPE) return e;
        SIMDJSON_TRY(row.type().get(rt));
        if (rt != od::json_type::null) noteMismatch(rt, kKeys[kRows], "array of arrays");
        SIMDJSON_TRY(ji::WalkValue(row, 2));
        if (rt == od::json_type::null) rowStarts_.push() = cells_.size;
        continue;
      }
      for (auto c : cells) {
        od::value cell;
        SIMDJSON_TRY(std::move(c).get(cell));
        SIMDJSON_TRY(readCell<false>(cell));
      }
      rowStarts_.push() = cells_.size;
    }
    return simdjson::SUCCESS;
  }

  // Rows handed to the sink one by one, their texts read in place. A row that is not an array
  // (null included) is left to the whole read.
  simdjson::error_code streamRows(od::array rows) {
    for (auto r : rows) {
      od::value row;
      SIMDJSON_TRY(std::move(r).get(row));
      od::array cells;
      if (row.get_array().get(cells)) return restart();
      row_.size = 0;
      for (auto c : cells) {
        od::value cell;
        SIMDJSON_TRY(std::move(c).get(cell));
        SIMDJSON_TRY(readCell<true>(cell));
      }
      const std::size_t converted = std::min(row_.size, plan_.size());
      for (std::size_t i = 0; i < converted; ++i) {
        if (row_.data[i].kind == CellKind::kNumber) ji::ConvertNumber(row_.data[i], plan_[i]);
      }
      if (!sink_->Row(std::span<const Cell>(row_.data.get(), row_.size))) return restart();
      ++streamedRows_;
    }
    return simdjson::SUCCESS;
  }

  // Stops the decode; the caller sees `streamed()` and reads the chunk again whole.
  static simdjson::error_code restart() { return simdjson::UNEXPECTED_ERROR; }

  // kStream: the cell goes to the streamed row with its text in place (in the padded chunk,
  // or in simdjson's string buffer when it had escapes), not copied into the arena.
  template <bool kStream>
  simdjson::error_code readCell(od::value& v) {
    // The first byte of the token tells the kind. The token runs to the next structural byte,
    // so it holds the whole scalar plus any white space after it; the checks below read
    // scalars from it directly, which is what keeps this loop close to simdjson's own speed.
    const std::string_view raw = v.raw_json_token();
    switch (raw.empty() ? '\0' : raw[0]) {
      case '"': {
        // Stage 1 has already checked UTF-8, control bytes and where the string ends; only
        // escapes are left, and those are rare, so they take simdjson's own unescaping.
        const std::string_view token = ji::TrimTrailingSpace(raw);
        const std::string_view content = token.substr(1, token.size() - 2);
        if (content.size() > maxCell_) [[unlikely]] {
          cellTooLong_ = true;  // decoding never makes a string longer, so this bounds it
          return simdjson::CAPACITY;
        }
        if (!hasBackslash(content)) {
          push<kStream>(CellKind::kString, kStream ? content : copy(content));
          return simdjson::SUCCESS;
        }
        std::string_view s;
        SIMDJSON_TRY(v.get_string().get(s));
        if constexpr (kStream) {
          push<kStream>(CellKind::kString, s);
          return simdjson::SUCCESS;
        }
        char* at = write_;
        std::memcpy(at, s.data(), s.size());
        write_ += s.size();
        push<kStream>(CellKind::kString, {at, s.size()});
        return simdjson::SUCCESS;
      }
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        // The exact text is kept; on-demand does not check number grammar, so we do.
        const std::size_t n = ji::NumberPrefix(raw);
        if (n == 0 || !ji::IsBlank(raw.substr(n))) return simdjson::NUMBER_ERROR;
        if (n > maxCell_) [[unlikely]] {
          cellTooLong_ = true;
          return simdjson::CAPACITY;
        }
        push<kStream>(CellKind::kNumber, kStream ? raw.substr(0, n) : copy(raw.substr(0, n)));
        return simdjson::SUCCESS;
      }
      case 't':
      case 'f':
      case 'n': {
        // Size first, then a fixed-size compare: a load and a compare, no library call.
        const std::string_view token = ji::TrimTrailingSpace(raw);
        if (token.size() == 4 && std::memcmp(token.data(), "true", 4) == 0) {
          push<kStream>(CellKind::kTrue, {});
        } else if (token.size() == 5 && std::memcmp(token.data(), "false", 5) == 0) {
          push<kStream>(CellKind::kFalse, {});
        } else if (token.size() == 4 && std::memcmp(token.data(), "null", 4) == 0) {
          push<kStream>(CellKind::kNull, {});
        } else {
          return raw[0] == 'n'   ? simdjson::N_ATOM_ERROR
                 : raw[0] == 't' ? simdjson::T_ATOM_ERROR
                                 : simdjson::F_ATOM_ERROR;
        }
        return simdjson::SUCCESS;
      }
      case '[':
      case '{':
        SIMDJSON_TRY(ji::WalkValue(v, 3));
        push<kStream>(CellKind::kOther, {});
        return simdjson::SUCCESS;
      default:
        return simdjson::TAPE_ERROR;
    }
  }

  template <bool kStream>
  void push(CellKind kind, std::string_view text) {
    plugin::Cell& c = kStream ? row_.push() : cells_.push();
    c.kind = kind;
    c.text = text;
  }

  // Short texts are copied into the arena 16 bytes at a time:
  // the arena has kCopySlack bytes to spare, and the source (the chunk, padded, or simdjson's
  // padded string buffer) can be read that far.
  std::string_view copy(std::string_view s) {
    char* at = write_;
    if (s.size() <= kCopySlack) {
      std::memcpy(at, s.data(), kCopySlack);
    } else {
      std::memcpy(at, s.data(), s.size());
    }
    write_ += s.size();
    return {at, s.size()};
  }

  Response& out_;
  Scratch<plugin::Cell>& cells_;
  Scratch<std::size_t>& rowStarts_;
  char* write_ = nullptr;
  std::size_t len_;
  std::size_t maxCell_;
  RowSink* sink_;
  Scratch<plugin::Cell>& row_;
  std::span<const NumberAs> plan_;  // how the sink wants each column's numbers
  bool offered_ = false;            // the sink has been asked
  bool streaming_ = false;          // it took the rows
  std::size_t streamedRows_ = 0;
  bool cellTooLong_ = false;
  std::optional<std::string> mismatch_;
};

}  // namespace

struct ChunkedResponse::Impl {
  Impl(ByteSource& b, ReaderLimits l) : body(b), limits(l) {}

  // Makes room for one more piece (compacting first, growing only when a chunk needs it) and
  // reads it. Sets `eof` when the body has ended.
  Result<void> fill() {
    if (cap - end < kPiece + kPadding && begin > 0) {
      std::memmove(buf.get(), buf.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (cap - end < kPiece + kPadding) {
      const std::size_t need = end + kPiece + kPadding;
      // Growth stops at what the largest chunk allowed can need.
      const std::size_t most = std::max(need, limits.chunkBytes + kPiece + kPadding);
      const std::size_t grown = std::min(most, std::max(need, cap + cap / 2));
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      if (end > 0) std::memcpy(bigger.get(), buf.get(), end);
      buf = std::move(bigger);
      cap = grown;
      peakCap = std::max(peakCap, cap);
    }
    auto n = body.Read(buf.get() + end, kPiece);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) eof = true;
    end += *n;
    return {};
  }

  // One decoding attempt; `mismatch` receives the first value of the wrong kind.
  // With `sink`, rows may go to it (`streamed`, `streamedRows` tell).
  simdjson::error_code decodeInto(Response& out, const char* json, std::size_t len,
                                  std::optional<std::string>& mismatch, bool& cellTooLong,
                                  RowSink* sink = nullptr) {
    ChunkDecoder decoder(out, cells, rowStarts, len, limits.cellBytes, sink, row);
    od::document doc;
    od::object obj;
    auto e = parser.iterate(json, len, len + kPadding).get(doc);
    if (!e) e = doc.get_object().get(obj);
    if (!e) e = decoder.Object(obj);
    if (!e) {
      // The splitter cut exactly one value, so nothing may follow it; check anyway.
      const char* rest = nullptr;
      const auto at = doc.current_location().get(rest);
      e = at == simdjson::OUT_OF_BOUNDS ? simdjson::SUCCESS : simdjson::TRAILING_CONTENT;
    }
    mismatch = std::move(decoder.mismatch());
    cellTooLong = decoder.cellTooLong();
    out.streamed = decoder.streamed();
    out.streamedRows = decoder.streamedRows();
    return e;
  }

  Result<Response> decode(const char* json, std::size_t len, RowSink* sink) {
    if (sink != nullptr && limits.scanRows && handedBack < kMaxHandedBack) {
      Response scanned;
      switch (ji::ScanChunk(json, len, limits.cellBytes, *sink, scanned, scanRow)) {
        case ji::ScanOutcome::kStreamed:
          return scanned;
        case ji::ScanOutcome::kSinkDeclined:
          sink = nullptr;
          break;
        case ji::ScanOutcome::kHandedBack:
          ++handedBack;
          break;
      }
    }
    Response out;
    std::optional<std::string> mismatch;
    bool cellTooLong = false;
    auto e = decodeInto(out, json, len, mismatch, cellTooLong, sink);
    if (out.streamed) {
      if (!e && !mismatch && !cellTooLong) return out;
      // Anything the one pass does not cover (a failure included, whose report and repair the
      // whole read makes) is read again whole, after the sink has given its rows back.
      sink->Rollback();
      return decode(json, len, nullptr);
    }
    if ((e == simdjson::UTF8_ERROR || e == simdjson::STRING_ERROR) && !cellTooLong) {
      // Invalid UTF-8 or a lone surrogate in a string: read again with U+FFFD in their place.
      // Valid answers never come here, so their path stays as fast as it is.
      std::string repaired;
      if (ji::RepairStrings({json, len}, repaired)) {
        if (repaired.size() > limits.chunkBytes) return Fail(tooLarge());
        const std::size_t n = repaired.size();
        repaired.resize(n + kPadding, '\0');
        out = Response{};
        e = decodeInto(out, repaired.data(), n, mismatch, cellTooLong);
      }
    }
    if (cellTooLong) {
      return Fail("a cell holds more than " + std::to_string(limits.cellBytes) + " bytes");
    }
    if (e) return Fail(ji::SyntaxError(e));
    if (mismatch) return Fail(std::move(*mismatch));
    out.cells.assign(cells.data.get(), cells.data.get() + cells.size);
    out.rowStarts.assign(rowStarts.data.get(), rowStarts.data.get() + rowStarts.size);
    return out;
  }

  std::string tooLarge() const {
    return "the chunk is larger than " + std::to_string(limits.chunkBytes) + " bytes";
  }

  // Cuts the next chunk out of the buffer: its length, at `begin`. `clean` is set when the
  // body ended where a chunk could start.
  Result<std::size_t> split(bool& clean) {
    // Skip the white space before the chunk; only white space before the end is a clean end.
    for (;;) {
      while (begin < end && ji::IsJsonSpace(buf[begin])) ++begin;
      if (begin < end) break;
      if (eof) {
        clean = true;
        return Fail("end of stream");
      }
      if (auto r = fill(); !r) return failed(r.error());
    }
    if (buf[begin] != '{') {
      const std::string_view kind = kindOfFirstByte(buf[begin]);
      if (kind.empty()) return failed("invalid JSON: unexpected byte at the start of a chunk");
      return failed(
          std::string("cannot decode ").append(kind).append(" into a chunk of type object"));
    }
    splitter.Reset();
    std::size_t len = 0;
    while ((len = splitter.Scan(buf.get() + begin, end - begin)) == ji::ChunkSplitter::kNotFound) {
      if (end - begin > limits.chunkBytes) return failed(tooLarge());
      if (eof) return failed("invalid JSON: the chunk is cut off at the end of the body");
      if (auto r = fill(); !r) return failed(r.error());
    }
    if (len > limits.chunkBytes) return failed(tooLarge());
    largest = std::max(largest, len);
    return len;
  }

  Result<Response> next(bool& clean, RowSink* sink) {
    auto len = split(clean);
    if (!len) return std::unexpected(len.error());
    auto out = decodeCounted(buf.get() + begin, *len, chunks, sink);
    begin += *len;
    return out;
  }

  // Decodes chunk number `n` and counts its rows; failures name the chunk.
  Result<Response> decodeCounted(const char* json, std::size_t len, std::int64_t n, RowSink* sink) {
    auto out = decode(json, len, limits.streamRows ? sink : nullptr);
    if (!out) return failedIn(n, out.error());
    rows += out->streamed ? out->streamedRows : out->RowCount();
    streamedChunks += out->streamed ? 1 : 0;
    decoded = n;
    return out;
  }

  // Ends the stream with the failure of chunk `n`; `split` when it was met by `NextSplit`,
  // possibly ahead of chunks still to be decoded.
  void fail(const Error& e, std::int64_t n, bool clean, bool split = false) {
    failure = e;
    early = clean ? std::nullopt : std::optional<Error>(e);
    failedAt = n;
    failedAhead = split;
    release();
  }

  // The stream has ended: nothing it held is needed any more.
  void release() {
    buf.reset();
    cap = begin = end = 0;
    cells = {};
    rowStarts = {};
    row = {};
    scanRow = {};
    parser = od::parser{};
  }

  // Failures name the chunk, counted from 1, so a log line points at the place in the answer.
  std::unexpected<Error> failed(std::string_view cause) const {
    return failed(Error(std::string(cause)));
  }
  // Keeps the cause's status code (a cancelled read stays a cancellation).
  std::unexpected<Error> failed(Error cause) const { return failedIn(chunks, std::move(cause)); }
  static std::unexpected<Error> failedIn(std::int64_t n, Error cause) {
    cause.message = "chunk " + std::to_string(n) + ": " + cause.message;
    return std::unexpected(std::move(cause));
  }

  ByteSource& body;
  ReaderLimits limits;
  od::parser parser;
  std::unique_ptr<char[]> buf;
  std::size_t cap = 0;
  std::size_t peakCap = 0;
  std::size_t begin = 0;  // unread bytes are buf[begin, end)
  std::size_t end = 0;
  bool eof = false;
  ji::ChunkSplitter splitter;
  std::optional<Error> failure;  // once the stream has failed it stays failed
  std::optional<Error> early;    // the failure, unless the body ended cleanly
  std::int64_t failedAt = 0;     // the chunk whose reading failed
  std::int64_t decoded = 0;      // the last chunk decoded
  bool failedAhead = false;      // `NextSplit` met the failure
  std::size_t rows = 0;
  std::size_t streamedChunks = 0;
  std::int64_t chunks = 0;
  std::size_t largest = 0;
  Scratch<Cell> cells;
  Scratch<std::size_t> rowStarts;
  Scratch<Cell> row;          // one streamed row
  std::vector<Cell> scanRow;  // one row of the quick pass
  // Chunks the quick pass handed back. An answer whose chunks keep needing the full reader
  // (escaped strings, say) stops paying for the quick pass's attempts after a few.
  int handedBack = 0;
  static constexpr int kMaxHandedBack = 3;
};

ChunkedResponse::ChunkedResponse(ByteSource& body, ReaderLimits limits)
    : impl_(std::make_unique<Impl>(body, limits)) {}
ChunkedResponse::~ChunkedResponse() = default;

Result<Response> ChunkedResponse::NextResponse() { return next(nullptr); }
Result<Response> ChunkedResponse::NextResponse(RowSink& sink) { return next(&sink); }

Result<Response> ChunkedResponse::next(RowSink* sink) {
  if (impl_->failure) return std::unexpected(*impl_->failure);
  ++impl_->chunks;
  bool clean = false;
  auto out = impl_->next(clean, sink);
  if (!out) impl_->fail(out.error(), impl_->chunks, clean);
  return out;
}

Result<SplitChunk> ChunkedResponse::NextSplit() {
  Impl& d = *impl_;
  if (d.failure) return std::unexpected(*d.failure);
  ++d.chunks;
  bool clean = false;
  auto len = d.split(clean);
  if (!len) {
    d.fail(len.error(), d.chunks, clean, true);
    return std::unexpected(len.error());
  }
  const SplitChunk chunk{{d.buf.get() + d.begin, *len}, d.chunks};
  d.begin += *len;
  return chunk;
}

Result<Response> ChunkedResponse::DecodeSplit(const SplitChunk& chunk, RowSink& sink) {
  Impl& d = *impl_;
  // A failure of a chunk after this one was met ahead of its turn: this chunk comes first.
  if (d.failure && d.failedAt <= chunk.number) return std::unexpected(*d.failure);
  auto out = d.decodeCounted(chunk.json.data(), chunk.json.size(), chunk.number, &sink);
  if (!out) d.fail(out.error(), chunk.number, false);
  return out;
}

void ChunkedResponse::CountStreamed(std::size_t rows) {
  impl_->rows += rows;
  ++impl_->streamedChunks;
}

const ReaderLimits& ChunkedResponse::Limits() const { return impl_->limits; }

void ChunkedResponse::Abandon(std::string reason) {
  // Only a failure that `NextSplit` met ahead of its turn, after the last chunk decoded,
  // gives way.
  const Impl& d = *impl_;
  if (d.failure && !(d.failedAhead && d.failedAt > d.decoded)) return;
  impl_->fail(Error(std::move(reason)), impl_->decoded, false);
}

const std::optional<Error>& ChunkedResponse::EarlyEnd() const { return impl_->early; }
std::size_t ChunkedResponse::RowsRead() const { return impl_->rows; }

std::size_t ChunkedResponse::StreamedChunks() const { return impl_->streamedChunks; }
std::size_t ChunkedResponse::LargestChunk() const { return impl_->largest; }
std::size_t ChunkedResponse::BufferBytes() const { return impl_->cap; }
std::size_t ChunkedResponse::PeakBufferBytes() const { return impl_->peakCap; }

}  // namespace tarnvik::plugin

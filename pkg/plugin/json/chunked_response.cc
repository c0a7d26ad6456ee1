#include "pkg/plugin/json/chunked_response.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "pkg/plugin/json/internal/byte_scan.h"
#include "pkg/plugin/json/internal/chunk_splitter.h"
#include "pkg/plugin/json/internal/json_sanitize.h"
#include "pkg/plugin/json/internal/json_walk.h"
#include "pkg/plugin/json/quick_pass.h"
#include "pkg/plugin/json/whole_read.h"

namespace tarnvik::plugin {
namespace {

namespace ji = json_internal;

// The body is pulled in pieces of this size; the buffer holds one chunk plus one piece.
constexpr std::size_t kPiece = 64 * 1024;
// Readable bytes after every chunk: what simdjson asks for, and enough for our own scans.
constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;
static_assert(ji::kReadPastEnd <= kPadding);
static_assert(kPadding <= kChunkPadding);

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

// The rungs of the ladder by which a chunk is read (see the header): each way's outcome names
// the next rung.
enum class Rung {
  kQuickPass,  // the usual chunk, straight into the sink
  kWhole,      // simdjson, cells stored
  kRepaired,   // the same, after replacing invalid UTF-8 and lone surrogates
  kGiveRows,   // the rows read to the sink
  kStoreRows,  // the rows read into the chunk, which comes back whole
};

}  // namespace

struct ChunkedResponse::Impl {
  Impl(ByteSource& b, ReaderLimits l, ReaderWays w)
      : body(b), limits(l), ways(w), whole(l.cellBytes) {}

  // Makes room for at least one more piece (compacting first, growing only when a chunk needs
  // it) and reads into all the room there is. Sets `eof` when the body has ended.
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
    // What the transfer receives in one round then goes straight from its receive buffer into
    // this one.
    auto n = body.Read(buf.get() + end, cap - end - kPadding);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) eof = true;
    end += *n;
    return {};
  }

  // Reads one chunk by the ladder of ways. `sink` is null when no rows are to go to one.
  Result<Chunk> decode(const char* json, std::size_t len, RowSink* sink) {
    Chunk out;
    std::optional<Chunk> declined;  // what the sink declined in the quick pass
    ji::WholeResult read;
    std::string repaired;
    // Rows that go to a sink need not own their texts; a chunk that comes back whole does.
    auto texts =
        sink != nullptr ? ji::WholeReader::Texts::kInPlace : ji::WholeReader::Texts::kCopied;
    Rung rung = sink != nullptr && ways.quickPass && handedBack < kMaxHandedBack ? Rung::kQuickPass
                                                                                 : Rung::kWhole;
    for (;;) {
      switch (rung) {
        case Rung::kQuickPass:
          switch (ji::ScanChunk(json, len, limits.cellBytes, *sink, out, scanRow)) {
            case ji::ScanOutcome::kStreamed:
              return out;
            case ji::ScanOutcome::kSinkDeclined:
              // The sink's no holds for the layout it was shown; the pass shows the layout
              // read before the rows, which later keys may still change.
              declined = std::move(out);
              break;
            case ji::ScanOutcome::kHandedBack:
              ++handedBack;
              break;
          }
          out = Chunk{};
          rung = Rung::kWhole;
          break;
        case Rung::kWhole:
        case Rung::kRepaired:
          read = whole.Read(rung == Rung::kWhole ? json : repaired.data(), len, out, texts);
          if (read.outcome == ji::WholeOutcome::kFailed) return Fail(std::move(read.failure));
          if (read.outcome == ji::WholeOutcome::kBadStrings) {
            // Valid answers never come here, so their path stays as fast as it is.
            if (rung == Rung::kRepaired || !ji::RepairStrings({json, len}, repaired)) {
              return Fail(std::move(read.failure));
            }
            if (repaired.size() > limits.chunkBytes) return Fail(tooLarge());
            len = repaired.size();
            repaired.resize(len + kPadding, '\0');
            out = Chunk{};
            rung = Rung::kRepaired;
            break;
          }
          rung = Rung::kGiveRows;
          if (sink == nullptr || (declined && declined->Columns == out.Columns &&
                                  declined->Metadata == out.Metadata)) {
            rung = Rung::kStoreRows;
          }
          break;
        case Rung::kGiveRows:
          if (whole.GiveRows(out, *sink) == ji::GiveOutcome::kDeclined) {
            rung = Rung::kStoreRows;
            break;
          }
          out.streamed = true;
          out.streamedRows = whole.RowCount();
          return out;
        case Rung::kStoreRows:
          if (texts == ji::WholeReader::Texts::kInPlace) {
            // Read for a sink that did not take it: read again, the texts copied. Declined
            // chunks are rare (a fault, a change of layout); the rows that go to a sink are
            // not.
            texts = ji::WholeReader::Texts::kCopied;
            sink = nullptr;
            out = Chunk{};
            rung = repaired.empty() ? Rung::kWhole : Rung::kRepaired;
            break;
          }
          whole.StoreRows(out);
          return out;
      }
    }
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
      return failed(ji::MismatchText(kind, "a chunk", "object"));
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

  Result<Chunk> next(bool& clean, RowSink* sink) {
    auto len = split(clean);
    if (!len) return std::unexpected(len.error());
    auto out = decodeCounted(buf.get() + begin, *len, chunks, sink);
    begin += *len;
    return out;
  }

  // Decodes chunk number `n` and counts its rows; failures name the chunk.
  Result<Chunk> decodeCounted(const char* json, std::size_t len, std::int64_t n, RowSink* sink) {
    // Both simdjson and the quick pass look into the padding after the chunk, and what lies
    // there in the buffer (the next bytes of the body, or whatever no read has written yet)
    // depends on where the reads stopped. Zeroed while the chunk is decoded, it cannot sway
    // the outcome (or the text of a failure); the bytes are put back after. A copy comes
    // zero-padded.
    const bool inBuffer = buf && json >= buf.get() && json < buf.get() + cap;
    char* const after = inBuffer ? buf.get() + (json - buf.get()) + len : nullptr;
    std::array<char, kPadding> kept;
    if (inBuffer) {
      std::memcpy(kept.data(), after, kPadding);
      std::memset(after, 0, kPadding);
    }
    auto out = decode(json, len, ways.rowsToSink ? sink : nullptr);
    if (inBuffer) std::memcpy(after, kept.data(), kPadding);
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
    scanRow = {};
    whole.Release();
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
  ReaderWays ways;
  ji::WholeReader whole;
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
  std::vector<Cell> scanRow;  // one row of the quick pass
  // Chunks the quick pass handed back. An answer whose chunks keep needing the full reader
  // (escaped strings, say) stops paying for the quick pass's attempts after a few.
  int handedBack = 0;
  static constexpr int kMaxHandedBack = 3;
};

ChunkedResponse::ChunkedResponse(ByteSource& body, ReaderLimits limits, ReaderWays ways)
    : impl_(std::make_unique<Impl>(body, limits, ways)) {}
ChunkedResponse::~ChunkedResponse() = default;

Result<Chunk> ChunkedResponse::NextResponse() { return next(nullptr); }
Result<Chunk> ChunkedResponse::NextResponse(RowSink& sink) { return next(&sink); }

Result<Chunk> ChunkedResponse::next(RowSink* sink) {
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

Result<Chunk> ChunkedResponse::DecodeSplit(const SplitChunk& chunk, RowSink& sink) {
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
const ReaderWays& ChunkedResponse::Ways() const { return impl_->ways; }

void ChunkedResponse::Abandon(std::string reason) {
  // Only a failure that `NextSplit` met ahead of its turn, after the last chunk decoded,
  // gives way.
  const Impl& d = *impl_;
  if (d.failure && !(d.failedAhead && d.failedAt > d.decoded)) return;
  impl_->fail(Error(std::move(reason)), impl_->decoded, false);
}

bool GiveRows(Chunk& chunk, RowSink& sink) {
  return ji::GiveStoredRows(chunk.cells.data(), chunk.rowStarts.data(), chunk.RowCount(),
                            chunk.Columns, chunk.Metadata, sink) == ji::GiveOutcome::kTaken;
}

const std::optional<Error>& ChunkedResponse::EarlyEnd() const { return impl_->early; }
std::size_t ChunkedResponse::RowsRead() const { return impl_->rows; }

std::size_t ChunkedResponse::StreamedChunks() const { return impl_->streamedChunks; }
std::size_t ChunkedResponse::LargestChunk() const { return impl_->largest; }
std::size_t ChunkedResponse::BufferBytes() const { return impl_->cap; }
std::size_t ChunkedResponse::PeakBufferBytes() const { return impl_->peakCap; }

}  // namespace tarnvik::plugin

// The chunk reader and both frame builders over an arbitrary answer body, read in pieces of
// fuzzer-chosen sizes. Besides the sanitizers' checks, the pieces must not matter: every
// chunk, the way the stream ends, and the frames of both builders equal those of the same
// body served in one piece. Nor may the way rows reach the builders: from whole chunks, one
// by one from simdjson's whole read, or one by one from the quick pass over the usual chunk's
// bytes (which hands anything else to simdjson). Every way gives the same frames or fault,
// the same early end and the same count of rows read.
//
// Input: one head byte (bits 0-2: count of piece sizes that follow; bit 3: the body ends in a
// read failure instead of its end; bits 4-5: alias; bits 6-7: time offset), the piece
// sizes, one byte each, then the body.
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/plugin/builders.h"
#include "pkg/plugin/json/chunked_response.h"
#include "pkg/plugin/worker_fault.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarnvik::fuzz {
namespace {

using plugin::BuildTable;
using plugin::BuildTimeSeries;
using plugin::CellKind;
using plugin::Chunk;
using plugin::ChunkedResponse;

std::string renderChunk(const Chunk& r) {
  std::string out = "cols:";
  for (const auto& c : r.Columns) out += std::to_string(c.size()) + ":" + c;
  out += " meta:";
  for (const auto& m : r.Metadata) out += std::to_string(m.size()) + ":" + m;
  for (std::size_t i = 0; i < r.RowCount(); ++i) {
    out += "\n[";
    for (const plugin::Cell& c : r.Row(i)) {
      out += static_cast<char>('0' + static_cast<int>(c.kind));
      if (c.kind == CellKind::kNumber || c.kind == CellKind::kString) {
        out += std::to_string(c.text.size()) + ":" + std::string(c.text);
      } else {
        FuzzCheck(c.text.empty(), "a null, boolean or nested cell carries text");
      }
    }
    out += "]";
  }
  return out;
}

// Every chunk of the stream, then how it ended ("end" only for the clean end of the body).
std::vector<std::string> readAll(plugin::ByteSource& body) {
  ChunkedResponse reader(body);
  std::vector<std::string> out;
  for (;;) {
    auto next = reader.NextResponse();
    if (!next) {
      out.push_back("ended");
      return out;
    }
    out.push_back(renderChunk(*next));
  }
}

// How the rows of later chunks reach the builders.
enum class Way { kWhole, kSimdjsonOnly, kQuickPassFirst };

// The frames, or the fault's text when the builder stopped with one, then how the stream
// ended and the rows read (what the query's log record reports).
template <class Build>
std::string build(plugin::ByteSource& body, Build&& run, Way way = Way::kQuickPassFirst) {
  ChunkedResponse reader(body, {},
                         plugin::ReaderWays{.rowsToSink = way != Way::kWhole,
                                            .quickPass = way == Way::kQuickPassFirst});
  std::string out;
  try {
    for (const DataFrame& f : run(reader)) out += Render(f) + "\n";
  } catch (const plugin::WorkerFault& fault) {
    out = std::string("fault: ") + fault.what() + "\n";
  }
  const auto& early = reader.EarlyEnd();
  return out + "early end: " + (early ? early->message : "none") +
         "\nrows read: " + std::to_string(reader.RowsRead());
}

constexpr const char* kAliases[] = {"", "$tag_host $field_name", "$tag_$tag_a$field_name",
                                    "$field_name"};
constexpr std::int64_t kOffsets[] = {0, 3'600'000, -86'400'000, INT64_MAX / 2};

}  // namespace
}  // namespace tarnvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnvik::fuzz;
  Input in(data, size);
  const std::uint8_t head = in.Byte();
  std::vector<std::size_t> pieces;
  for (int i = 0; i < (head & 7); ++i) {
    const std::uint8_t b = in.Byte();
    // 1 to 128 bytes, or 64 times that: small pieces split every token, large ones chunks.
    pieces.push_back(static_cast<std::size_t>((b & 0x7f) + 1) << ((b >> 7) * 6));
  }
  const bool failAtEnd = (head & 8) != 0;
  const std::string_view alias = kAliases[(head >> 4) & 3];
  const std::int64_t offset = kOffsets[head >> 6];
  const std::string_view body = in.Rest();

  auto pieced = [&] { return PieceSource(body, pieces, failAtEnd); };
  auto whole = [&] { return PieceSource(body, {}, failAtEnd); };

  {
    auto a = pieced();
    auto b = whole();
    FuzzCheck(readAll(a) == readAll(b), "read boundaries change the chunks");
  }
  auto table = [](ChunkedResponse& r) { return std::vector{BuildTable(r)}; };
  {
    auto a = pieced();
    auto b = whole();
    FuzzCheck(build(a, table) == build(b, table), "read boundaries change the table");
    auto c = whole();
    auto d = whole();
    auto e = whole();
    const std::string quick = build(d, table);
    FuzzCheck(build(c, table, Way::kWhole) == quick, "streamed rows change the table");
    FuzzCheck(build(e, table, Way::kSimdjsonOnly) == quick, "the quick pass changes the table");
  }
  auto series = [&](ChunkedResponse& r) { return BuildTimeSeries(r, alias, offset); };
  {
    auto a = pieced();
    auto b = whole();
    FuzzCheck(build(a, series) == build(b, series), "read boundaries change the series");
    auto c = whole();
    auto d = whole();
    auto e = whole();
    const std::string quick = build(d, series);
    FuzzCheck(build(c, series, Way::kWhole) == quick, "streamed rows change the series");
    FuzzCheck(build(e, series, Way::kSimdjsonOnly) == quick, "the quick pass changes the series");
  }
  return 0;
}

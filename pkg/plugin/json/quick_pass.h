// The chunk reader's first way: a quick pass for the usual chunk: one object with "columns" and
// "metadata" (arrays of plain strings) and then "rows" (arrays of plain cells), read straight
// from the chunk's bytes into the sink without simdjson, numbers converted as the sink asks
// while their grammar is checked.
//
// It takes only what it can read exactly as the full reader would and hands everything else
// back untouched: strings with escapes, invalid UTF-8 or control bytes, nested cells, rows
// that are not arrays, keys other than the three or repeated, rows not last, cells over the
// limit, any syntax error. What the sink was given before such a place is taken back with
// `Rollback`, so the caller can read the chunk again by the full reader as if this pass had
// never run. Stateless apart from the scratch row it is given; not thread-safe.
#pragma once

#include <cstddef>
#include <vector>

#include "pkg/plugin/json/chunk.h"
#include "pkg/plugin/json/numbers.h"

namespace tarnvik::plugin::json_internal {

enum class ScanOutcome {
  kStreamed,      // every row went to the sink; `out` holds the columns and metadata
  kSinkDeclined,  // the sink wants the chunk whole: it declined it or one of its rows, and
                  // holds nothing of it
  kHandedBack,    // not for this pass: the sink holds nothing of the chunk
};

// Reads `json[0, len)`, a chunk the splitter cut (it ends with its closing brace), whose
// bytes can be read up to `kReadPastEnd` (internal/byte_scan.h) past `len`. Cells longer
// than `maxCell` are handed back.
// `row` is scratch for one row's cells, kept by the caller from chunk to chunk.
[[nodiscard]] ScanOutcome ScanChunk(const char* json, std::size_t len, std::size_t maxCell,
                                    RowSink& sink, Chunk& out, std::vector<Cell>& row);

}  // namespace tarnvik::plugin::json_internal

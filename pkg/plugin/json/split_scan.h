// The quick pass over one split chunk, for a caller that converts chunks on threads of its
// own (see `ChunkedResponse::NextSplit`): the rows of a chunk of the usual shape go to the
// sink exactly as the reader would hand them, numbers converted as the sink asks. Whatever
// the quick pass does not take leaves the sink holding nothing of the chunk (declined rows and
// chunks are rolled back), for the reader to decode in turn with `DecodeSplit`.
// Stateless; thread-safe for distinct sinks and scratch rows.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "pkg/plugin/json/chunked_response.h"

namespace tarnvik::plugin {

// `json` is a split chunk (or a copy) readable kChunkPadding bytes past its end; `row` is
// scratch for one row, kept by the caller from chunk to chunk. True when every row went to
// `sink`; `rows` then holds how many.
[[nodiscard]] bool ScanSplitRows(std::string_view json, std::size_t maxCell, RowSink& sink,
                                 std::vector<Cell>& row, std::size_t& rows);

}  // namespace tarnvik::plugin

/*
 * Runs the quick pass on one chunk and reduces its outcome to a yes or no.
 */
#include "pkg/plugin/json/split_scan.h"

#include "pkg/plugin/json/internal/byte_scan.h"
#include "pkg/plugin/json/quick_pass.h"

namespace tarnvik::plugin {

// The scan may read beyond the text, so the caller's padding must cover that.
static_assert(json_internal::kReadPastEnd <= kChunkPadding);

bool ScanSplitRows(std::string_view json, std::size_t maxCell, RowSink& sink,
                   std::vector<Cell>& row, std::size_t& rows) {
  Chunk out;
  if (json_internal::ScanChunk(json.data(), json.size(), maxCell, sink, out, row) !=
      json_internal::ScanOutcome::kStreamed) {
    // `rows` keeps its old value here.
    return false;
  }
  rows = out.streamedRows;
  return true;
}

}  // namespace tarnvik::plugin

#include "pkg/plugin/json/split_scan.h"

#include "pkg/plugin/json/internal/row_scanner.h"

namespace tarnvik::plugin {

bool ScanSplitRows(std::string_view json, std::size_t maxCell, RowSink& sink,
                   std::vector<Cell>& row, std::size_t& rows) {
  Response out;
  if (json_internal::ScanChunk(json.data(), json.size(), maxCell, sink, out, row) !=
      json_internal::ScanOutcome::kStreamed) {
    return false;
  }
  rows = out.streamedRows;
  return true;
}

}  // namespace tarnvik::plugin

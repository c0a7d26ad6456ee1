// The two frame builders over the endpoint's chunk stream.
//
// The table form makes one frame "response" with one field per column of a known type; the
// time series form makes one frame per distinct combination of text-cell values. Neither
// reports an error of its own: whatever ends the stream only ends the reading. A chunk that
// the builders cannot index (metadata shorter than its columns, a row shorter than a needed
// column) throws `WorkerFault` once the reader has returned it; one that proves malformed
// ends the stream instead. Not thread-safe; each build belongs to one worker.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "host/records/records.h"
#include "pkg/plugin/json/chunked_response.h"
#include "pkg/plugin/ordered_chunks.h"

namespace tarnvik::plugin {

// Reads the stream to its end and returns the table frame (possibly without fields). A large
// answer's chunks convert on the decode pool as `options` says (see `ordered_chunks.h`), with
// the same results.
[[nodiscard]] DataFrame BuildTable(ChunkedResponse& reader, const OrderedOptions& options = {});

// Reads the stream to its end and returns the series frames in byte-wise name order (a
// large answer's chunks convert on the pool as for the table).
// `offsetMillis` shifts every time stamp taken from a number cell.
[[nodiscard]] std::vector<DataFrame> BuildTimeSeries(ChunkedResponse& reader,
                                                     std::string_view alias,
                                                     std::int64_t offsetMillis,
                                                     const OrderedOptions& options = {});

// The display name of a series value field: the column name when `alias` is empty, else the
// alias with "$tag_<name>" replaced by each tag's value and "$field_name" by the column name.
[[nodiscard]] std::string DisplayName(std::string_view alias, const FieldLabels& tags,
                                      std::string_view column);

}  // namespace tarnvik::plugin

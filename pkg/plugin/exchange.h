// One query's exchange with the SQL endpoint: post the SQL, check the answer's status and
// the query's time offset, then read the chunk stream into the table or series frames.
//
// Thread-safe: workers of many requests call it at once over one endpoint. `logger` and
// `endpoint` are borrowed for the call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/records/context.h"
#include "host/records/log.h"
#include "host/records/records.h"
#include "host/records/result.h"
#include "pkg/plugin/config.h"
#include "pkg/plugin/seams/endpoint.h"

namespace tarnvik::plugin {

// One query as the worker prepared it for the endpoint.
struct QueryPlan {
  std::string refId = {};   // names the query in the log records
  std::string sql = {};     // sent byte for byte, the time macros already replaced
  std::string format = {};  // "table" for the table form, anything else for time series
  std::string alias = {};   // the series' display-name template; empty for none
  std::string offset = {};  // the time shift, as parseTimeOffset reads it; empty for none
};

// Posts `plan.sql` to `endpoint` at `config`'s address and returns the query's frames
// (possibly none) or its error: "create request failed", "do request failed" (after the
// endpoint's failure kind) and "get failed" are logged here; an invalid offset is returned
// unlogged. The end of the stream, however caused, is never an error; when it was anything but
// a clean end of the body, the warning "answer ended early" names the reader's error and the
// rows read.
[[nodiscard]] Result<std::vector<DataFrame>> GetData(const Context& ctx, Logger& logger,
                                                     Endpoint& endpoint, const QueryPlan& plan,
                                                     const Config& config);

// "1h" -> 3600000. Texts shorter than two characters give 0. Fails with "Please enter a legal
// time offset like 1s/1m/1h/1d." when the count is not a signed decimal integer (or the
// result does not fit in 64 bits), else with "Unsupported time unit, please enter a legal
// time offset like 1s/1m/1h/1d." for a last character other than d, h, m, s.
[[nodiscard]] Result<std::int64_t> parseTimeOffset(std::string_view text);

}  // namespace tarnvik::plugin

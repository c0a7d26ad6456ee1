// Conversions between the protocol's wire messages and the in-memory records.
//
// A received `pluginv2::QueryDataRequest` becomes a `QueryDataRequest` record, and the
// `QueryDataResponse` record a data source returns becomes the wire answer with every frame
// encoded as an Arrow IPC file. Wire times are milliseconds since the Unix epoch; records
// hold nanoseconds, so a received value converts back to exactly the same milliseconds.
//
// Stateless functions, safe to call from many calls at once. `ResponseToWire` writes into
// the frames of the response it is given, so one response must not be converted by two
// threads at the same time.
#pragma once

#include <cstdint>

#include "host/records/records.h"
#include "host/records/result.h"
#include "proto/backend.pb.h"

namespace tarnvik::protocol {

// The instant `ms` milliseconds after the Unix epoch (before it when negative). Values whose
// nanosecond count does not fit in 64 bits wrap around instead of being undefined.
[[nodiscard]] Instant InstantFromMillis(std::int64_t ms);

// The record of a wire plugin context. Absent user, app settings or data source settings
// stay absent; rejecting a call without data source settings is the registry's job.
[[nodiscard]] PluginContext PluginContextFromWire(const pluginv2::PluginContext& wire);

// The record of a wire data request. Copies every byte string and map it needs. Never fails:
// a request without a plugin context, or a query without a time range, reads as all zero.
[[nodiscard]] QueryDataRequest RequestFromWire(const pluginv2::QueryDataRequest& wire);

// The wire answer for `response`, with one entry per entry of `response`. Fills the refId of
// every frame that has none with its entry's key (in place, so the encoded frame carries it)
// and encodes the frames in order. At the first frame that fails to encode, returns only
// the encoder's error and no answer at all.
[[nodiscard]] Result<pluginv2::QueryDataResponse> ResponseToWire(QueryDataResponse& response);

}  // namespace tarnvik::protocol

// The sample data set and the SQL mode of the sample endpoint.
//
// The data set is built once in an in-memory SQLite database: table `cpu` with one row per
// host and minute of 2024-01-01 (UTC), columns time TIMESTAMP (epoch milliseconds), host,
// region, dc VARCHAR, cpu DOUBLE, mem BIGINT and ok BOOLEAN; and table `events` with three
// events of that day, for annotations: time and timeend TIMESTAMP (timeend null for a moment),
// host, text and tags VARCHAR (tags comma-separated). Every query runs on a read-only view of
// that image of its own, so queries run side by side and always see the same data.
//
// Thread-safe after construction.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "host/records/result.h"
#include "tools/sample_endpoint/http_server.h"

struct sqlite3;

namespace tarnvik::sample {

class SampleDatabase {
 public:
  // Builds the data set, or fails with SQLite's reason.
  [[nodiscard]] static Result<std::unique_ptr<SampleDatabase>> Create();
  ~SampleDatabase();
  SampleDatabase(const SampleDatabase&) = delete;
  SampleDatabase& operator=(const SampleDatabase&) = delete;

  // Runs the one statement `sql` and answers with its result: status 200 and a stream of
  // {"columns","metadata","rows"} chunks of at most `rowsPerChunk` rows, or status 400 with
  // SQLite's error text. A failure after the first chunk cuts the answer off.
  void Answer(std::string_view sql, std::size_t rowsPerChunk, ResponseWriter& out) const;

 private:
  SampleDatabase() = default;
  unsigned char* image_ = nullptr;  // serialized database, shared read-only by every query
  long long imageSize_ = 0;
};

}  // namespace tarnvik::sample

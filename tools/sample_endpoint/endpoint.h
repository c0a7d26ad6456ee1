// The sample endpoint's request routing: the SQL mode on the sample data set and the
// scripted answers for tests (see main.cc for the list).
//
// Thread-safe: one Endpoint serves every connection.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "tools/sample_endpoint/http_server.h"
#include "tools/sample_endpoint/sample_data.h"

namespace tarnvik::sample {

class Endpoint {
 public:
  // Borrows `db`, which must outlive the endpoint. With `credentials` ("user:password"), every
  // request must carry them as HTTP basic authentication; any other is answered 401.
  Endpoint(const SampleDatabase& db, std::size_t rowsPerChunk,
           std::optional<std::string> credentials = std::nullopt);

  void Handle(const HttpRequest& req, ResponseWriter& out) const;

 private:
  void answerSql(const HttpRequest& req, std::size_t rowsPerChunk, ResponseWriter& out) const;

  [[nodiscard]] bool authorised(const HttpRequest& req) const;

  const SampleDatabase& db_;
  std::size_t rowsPerChunk_;
  std::optional<std::string> authorization_;  // the expected header value, "Basic ..."
};

}  // namespace tarnvik::sample

// The sample endpoint's request routing: the SQL mode on the sample data set and the
// scripted answers for tests (see main.cc for the list).
//
// Thread-safe: one Endpoint serves every connection.
#pragma once

#include <cstddef>

#include "tools/sample_endpoint/http_server.h"
#include "tools/sample_endpoint/sample_data.h"

namespace tarnvik::sample {

class Endpoint {
 public:
  // Borrows `db`, which must outlive the endpoint.
  Endpoint(const SampleDatabase& db, std::size_t rowsPerChunk)
      : db_(db), rowsPerChunk_(rowsPerChunk) {}

  void Handle(const HttpRequest& req, ResponseWriter& out) const;

 private:
  void answerSql(const HttpRequest& req, std::size_t rowsPerChunk, ResponseWriter& out) const;

  const SampleDatabase& db_;
  std::size_t rowsPerChunk_;
};

}  // namespace tarnvik::sample

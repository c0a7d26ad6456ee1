// The connection settings of one request, read from its data source settings: the address
// of the SQL endpoint, the credentials and the headers to forward. A plain value;
// thread-compatible.
#pragma once

#include <string>

#include "host/records/records.h"
#include "host/records/result.h"

namespace tarnvik::plugin {

// The connection settings of one request, built once and read by all of its workers.
struct Config {
  std::string url;  // settings URL + "/api/v2/sql?chunked=true" [+ "&db=" + escaped database]
  std::string database;
  bool authEnabled = false;
  std::string username;  // empty unless authEnabled
  std::string password;  // empty unless authEnabled
  StringMap headers;     // forwarded as received
};

// Reads the request's data source settings. Fails with "error reading settings: %s" when the
// JSON data is not an object of strings.
[[nodiscard]] Result<Config> ReadConfig(const QueryDataRequest& request);

}  // namespace tarnvik::plugin

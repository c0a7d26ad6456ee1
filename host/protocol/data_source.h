// What the call routing needs from a data source instance.
//
// The plugin's data source implements `DataSource`; the entry wires a factory into the
// routing. Instances are shared by every call for their data source, so `QueryData` must be
// safe for concurrent use.
#pragma once

#include <functional>
#include <memory>

#include "host/records/context.h"
#include "host/records/records.h"
#include "host/records/result.h"

namespace tarnvik::protocol {

class DataSource {
 public:
  virtual ~DataSource() = default;
  // Answers one data request. An error fails the whole call; failures of single queries
  // travel inside the response instead.
  [[nodiscard]] virtual Result<QueryDataResponse> QueryData(const Context& ctx,
                                                            const QueryDataRequest& request) = 0;
};

// Makes the instance for one data source; given a copy of its settings.
using DataSourceFactory =
    std::function<Result<std::shared_ptr<DataSource>>(const DataSourceInstanceSettings&)>;

}  // namespace tarnvik::protocol

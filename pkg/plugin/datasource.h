// The Tarnvik data source: answers data requests by posting each query's SQL to the Tarnvik
// SQL endpoint and building frames from the streamed answer.
//
// `TarnvikDatasource` keeps no state of its own; one instance serves every call for its data
// source, any number at once. Everything a request needs comes with the request. Log
// records go to the logger given at construction, and every query is posted to the endpoint
// given there (`main` gives the HTTP client); both are shared and must be thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/protocol/data_source.h"
#include "host/records/context.h"
#include "host/records/log.h"
#include "host/records/records.h"
#include "host/records/result.h"
#include "pkg/plugin/seams/endpoint.h"

namespace tarnvik::plugin {

class TarnvikDatasource final : public protocol::DataSource {
 public:
  TarnvikDatasource(std::shared_ptr<Logger> logger, std::shared_ptr<Endpoint> endpoint)
      : logger_(std::move(logger)), endpoint_(std::move(endpoint)) {}

  // Runs every query of `request` in a worker of its own and files each result under its
  // refId. Fails only when the settings cannot be read; a failing query carries its error in
  // its own entry. Requires `request.PluginContext.DataSourceInstanceSettings`.
  [[nodiscard]] Result<QueryDataResponse> QueryData(const Context& ctx,
                                                    const QueryDataRequest& request) override;

 private:
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<Endpoint> endpoint_;
};

// The instance factory: ignores the settings and never fails.
[[nodiscard]] Result<std::shared_ptr<protocol::DataSource>> NewTarnvikDatasource(
    const DataSourceInstanceSettings& settings, std::shared_ptr<Logger> logger,
    std::shared_ptr<Endpoint> endpoint);

}  // namespace tarnvik::plugin

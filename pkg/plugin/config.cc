/*
 * Turns a request's data source settings into the Config that its workers share; JSON data that
 * cannot be decoded is the one error it returns.
 */
#include "pkg/plugin/config.h"

#include "host/records/quote.h"
#include "pkg/plugin/json/json_reader.h"

namespace tarnvik::plugin {

Result<Config> ReadConfig(const QueryDataRequest& request) {
  // The settings must be present here; QueryData makes sure of that before it calls.
  const auto& settings = *request.PluginContext.DataSourceInstanceSettings;
  auto data = DecodeStringMap(settings.JSONData);
  if (!data) return Fail("error reading settings: " + data.error().message);

  Config config;
  config.url = settings.URL + "/api/v2/sql?chunked=true";
  if (auto it = data->find("database"); it != data->end()) config.database = it->second;
  // Escaped, so that a name holding "&" or "=" cannot add parameters of its own.
  if (!config.database.empty()) config.url += "&db=" + PercentEncode(config.database);
  config.authEnabled = settings.BasicAuthEnabled;
  if (config.authEnabled) {
    config.username = settings.BasicAuthUser;
    const auto& secure = settings.DecryptedSecureJSONData;
    // A missing password is no error: authentication stays on with an empty one.
    if (auto it = secure.find("basicAuthPassword"); it != secure.end()) {
      config.password = it->second;
    }
  }
  config.headers = request.Headers;
  return config;
}

}  // namespace tarnvik::plugin

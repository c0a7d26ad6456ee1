#include "pkg/plugin/config.h"

#include "pkg/plugin/json/json_reader.h"

namespace tarnvik::plugin {
namespace {

// Every byte but the unreserved ones (RFC 3986: letters, digits, "-", ".", "_", "~") as %XX.
std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

Result<Config> ReadConfig(const QueryDataRequest& request) {
  const auto& settings = *request.PluginContext.DataSourceInstanceSettings;
  auto data = DecodeStringMap(settings.JSONData);
  if (!data) return Fail("error reading settings: " + data.error().message);

  Config config;
  config.url = settings.URL + "/api/v2/sql?chunked=true";
  if (auto it = data->find("database"); it != data->end()) config.database = it->second;
  // Escaped, so that a name holding "&" or "=" cannot add parameters of its own.
  if (!config.database.empty()) config.url += "&db=" + queryEscape(config.database);
  config.authEnabled = settings.BasicAuthEnabled;
  if (config.authEnabled) {
    config.username = settings.BasicAuthUser;
    const auto& secure = settings.DecryptedSecureJSONData;
    if (auto it = secure.find("basicAuthPassword"); it != secure.end()) {
      config.password = it->second;
    }
  }
  config.headers = request.Headers;
  return config;
}

}  // namespace tarnvik::plugin

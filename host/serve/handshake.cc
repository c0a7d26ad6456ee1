#include "host/serve/handshake.h"

#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "host/records/decimal.h"

namespace tarnvik::serve {

bool CookieAccepted(const char* value) {
  return value != nullptr && std::string_view(value) == kCookieValue;
}

int NegotiateProtocolVersion(const char* versions, std::string& complaints) {
  std::vector<std::int64_t> offered;
  if (versions != nullptr && *versions != '\0') {
    std::string_view rest(versions);
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = rest.substr(0, comma);
      if (const auto v = ParseDecimal(piece)) {
        offered.push_back(*v);
      } else {
        complaints += "server sent invalid plugin version " + QuoteText(piece);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::sort(offered.rbegin(), offered.rend());
  // Our own versions, highest first: the first one Grafana also speaks wins, else our
  // lowest. With one version of our own both roads lead to 2.
  constexpr int kOwnVersions[] = {kAppProtocolVersion};
  for (int own : kOwnVersions) {
    if (std::find(offered.begin(), offered.end(), own) != offered.end()) return own;
  }
  return kOwnVersions[std::size(kOwnVersions) - 1];
}

std::string HandshakeLine(int appVersion, std::string_view network, std::string_view address,
                          std::string_view certificate) {
  std::string line = std::to_string(kCoreProtocolVersion) + "|" + std::to_string(appVersion);
  line += '|';
  line += network;
  line += '|';
  line += address;
  line += "|grpc|";
  line += certificate;
  line += '\n';
  return line;
}

std::string SocketDirectory(const char* tmpdir) {
  if (tmpdir == nullptr || *tmpdir == '\0') return "/tmp";
  // Grafana connects from its own working directory, so a relative path would name another
  // place there (or nothing); the handshake must carry an absolute one.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(tmpdir, ec);
  return ec ? std::string(tmpdir) : absolute.lexically_normal().string();
}

Result<std::string> CreateSocketPath(const std::string& dir) {
  std::random_device seed;
  std::mt19937_64 rng(seed());
  // A clash means someone else holds that name; a few hundred draws cannot all clash by
  // chance, so giving up then reports a directory that refuses us for another reason.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string path = dir + "/plugin" + std::to_string(rng() % 10'000'000'000ULL);
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
      return Fail("listen unix " + path + ": bind: invalid argument (socket path too long)");
    }
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail("open " + path + ": " + std::strerror(errno));
    }
    ::close(fd);
    if (::unlink(path.c_str()) != 0) {
      return Fail("remove " + path + ": " + std::strerror(errno));
    }
    return path;
  }
  return Fail("open " + dir + "/plugin*: too many name clashes");
}

}  // namespace tarnvik::serve

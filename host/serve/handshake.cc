#include "host/serve/handshake.h"

#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace tarnvik::serve {

bool CookieAccepted(const char* value) {
  return value != nullptr && std::string_view(value) == kCookieValue;
}

namespace {

// Length of the UTF-8 sequence at the start of `s` and its code point, or 0 when the bytes
// there are not valid UTF-8.
std::size_t decodeUtf8(std::string_view s, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Code points that print nothing visible: control and format characters and the
// non-ASCII spaces. Shown escaped so a complaint never hides what Grafana sent.
bool invisible(char32_t cp) {
  return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || (cp >= 0x2000 && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 ||
         cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0x1680 || cp == 0x180E;
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(text, cp);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[0]));
      out += buf;
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
          out += buf;
        } else if (invisible(cp)) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(text.substr(0, len));
        }
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

namespace {

// A decimal integer with an optional sign and nothing else; out of range does not parse.
bool parseVersion(std::string_view piece, std::int64_t& value) {
  std::string_view digits = piece;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  std::uint64_t magnitude = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (magnitude > kMax + (negative ? 1 : 0)) return false;
  value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

}  // namespace

int NegotiateProtocolVersion(const char* versions, std::string& complaints) {
  std::vector<std::int64_t> offered;
  if (versions != nullptr && *versions != '\0') {
    std::string_view rest(versions);
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = rest.substr(0, comma);
      std::int64_t v = 0;
      if (parseVersion(piece, v)) {
        offered.push_back(v);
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
  return tmpdir;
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

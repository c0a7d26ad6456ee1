/*
 * Answers each parsed request through a ResponseWriter, after checking credentials when some are
 * set. The SQL path goes to the sample database; a path under "/script/" is split into words, the
 * first choosing a behaviour and the rest being its arguments. Several scripts break HTTP on
 * purpose, leaving an answer unfinished, misframed or never begun, and use CloseAfter so that the
 * connection is not used again. Handle changes no member, so connections can share one endpoint.
 */
#include "tools/sample_endpoint/endpoint.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sample_endpoint/json_text.h"
#include "tools/sample_endpoint/synthetic.h"

namespace tarnvik::sample {
namespace {

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kJson = "application/json";
// The only database name the SQL endpoint accepts in the "db" parameter.
constexpr std::string_view kDatabase = "sample";

// Takes a decimal number only if it fills the whole text: "12" gives 12, while "", "-1", "12x" and
// a value too large for size_t give nothing. Callers can thus treat a missing and a malformed
// argument alike.
std::optional<std::size_t> number(std::string_view text) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// "/script/status/500/boom/api/v2/sql" -> {"status", "500", "boom"}: the segments after
// "/script/", percent-decoded, up to the first "api" segment.
std::vector<std::string> scriptWords(std::string_view path) {
  std::vector<std::string> words;
  // The path must start with "/script/", which Handle has checked.
  std::string_view rest = path.substr(std::string_view("/script/").size());
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view word = rest.substr(0, slash);
    // "api" ends the words only after the first, so the result always holds at least one word and
    // words[0] is valid; "/script/" alone gives one empty word.
    if (word == "api" && !words.empty()) break;
    // Decoding comes after the split, so an encoded slash, %2F, stays inside its word and lets an
    // argument contain "/".
    words.push_back(PercentDecode(word));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return words;
}

// Headers are written as an array of pairs, not as an object, so their order, their spelling and
// any repeats reach the test unchanged.
std::string echoText(const HttpRequest& req) {
  std::string out = "{\"method\":";
  AppendJsonString(out, req.method);
  out += ",\"target\":";
  AppendJsonString(out, req.target);
  out += ",\"version\":";
  AppendJsonString(out, req.version);
  out += ",\"headers\":[";
  for (std::size_t i = 0; i < req.headers.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    AppendJsonString(out, req.headers[i].first);
    out += ',';
    AppendJsonString(out, req.headers[i].second);
    out += ']';
  }
  out += "],\"body\":";
  AppendJsonString(out, req.body);
  out += ",\"connection\":";
  AppendJsonInt(out, static_cast<std::int64_t>(req.connection));
  out += '}';
  return out;
}

// Sends `text` in `piece`-byte HTTP chunks, `delayMillis` apart.
void sendSlowly(std::string_view text, std::size_t piece, int delayMillis, ResponseWriter& out) {
  if (!out.StartChunked(200, kJson)) return;
  // piece must not be 0, or pos would never advance; Handle refuses it.
  for (std::size_t pos = 0; pos < text.size(); pos += piece) {
    if (!out.SendChunk(text.substr(pos, piece))) return;
    // The wait is both the pause and the check for a client that left. None follows the last
    // piece: 10 bytes in pieces of 4 go out as 4, 4 and 2 with two pauses.
    if (pos + piece < text.size() && out.WaitForClientGone(delayMillis)) {
      out.CloseAfter();
      return;
    }
  }
  out.FinishChunked();
}

// `text` in gzip form; empty when zlib fails.
std::string gzipped(std::string_view text) {
  z_stream z{};
  // 15 window bits plus 16 asks for the gzip wrapper rather than zlib's own.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
  // the stream; the resize below cuts the buffer to what was written.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const bool ok = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(ok ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

// Turns each 3 bytes into 4 characters of 6 bits and pads a short last group with "=". "a:b" is
// 0x613a62, which splits into 24, 19, 41, 34 and gives "YTpi"; "a" alone gives "YQ==".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// The casts matter: tolower is undefined for a negative char, and header bytes may be above 127.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// HEAD, `count` bytes "a", then TAIL, in gzip form, deflated piece by piece so that a huge
// inflated size costs no memory here; empty when zlib fails.
std::string gzippedFill(std::string_view head, std::size_t count, std::string_view tail) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  // One block of 1 MiB is fed again and again, so the input side needs this much memory whatever
  // the count.
  const std::string fill(std::size_t{1} << 20, 'a');
  std::string out;
  char buf[1 << 16];
  bool ok = true;
  // Compresses one piece of input, emptying buf into out as often as it fills. A full buffer means
  // zlib may hold more output, so the loop goes on until a call leaves room.
  const auto feed = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      const int rc = deflate(&z, flush);
      // Only Z_STREAM_ERROR counts as failure. Z_BUF_ERROR just says that no progress was
      // possible, which can happen when the previous call filled buf exactly.
      if (rc == Z_STREAM_ERROR) ok = false;
      out.append(buf, sizeof buf - z.avail_out);
    } while (ok && z.avail_out == 0);
  };
  feed(head, Z_NO_FLUSH);
  for (std::size_t left = count; ok && left > 0;) {
    const std::size_t n = std::min(left, fill.size());
    feed(std::string_view(fill).substr(0, n), Z_NO_FLUSH);
    left -= n;
  }
  if (ok) feed(tail, Z_FINISH);
  deflateEnd(&z);
  return ok ? out : "";
}

// Sends nothing and holds the connection's thread in one-second waits until the client hangs up.
void stallUntilClientGone(ResponseWriter& out) {
  while (!out.WaitForClientGone(1000)) {
  }
  out.CloseAfter();
}

}  // namespace

Endpoint::Endpoint(const SampleDatabase& db, std::size_t rowsPerChunk,
                   std::optional<std::string> credentials)
    : db_(db), rowsPerChunk_(rowsPerChunk) {
  // Encoded once here, so a request needs only a comparison with the finished header value.
  if (credentials) authorization_ = "Basic " + base64(*credentials);
}

// One matching Authorization header is enough, even if others do not match; "basic YTpi" matches
// an expected "Basic YTpi".
bool Endpoint::authorised(const HttpRequest& req) const {
  if (!authorization_) return true;
  for (const auto& [name, value] : req.headers) {
    if (!equalIgnoringCase(name, "Authorization")) continue;
    // The scheme's name is case-insensitive, the credentials are not.
    constexpr std::size_t kScheme = std::string_view("Basic ").size();
    // Comparing the sizes first also keeps substr in range: the expected value has at least the
    // six characters of "Basic ", so an equally long one has them too.
    if (value.size() == authorization_->size() &&
        equalIgnoringCase(std::string_view(value).substr(0, kScheme),
                          std::string_view(*authorization_).substr(0, kScheme)) &&
        std::string_view(value).substr(kScheme) ==
            std::string_view(*authorization_).substr(kScheme)) {
      return true;
    }
  }
  return false;
}

// Uses the rowsPerChunk it is given, not the member, so that the "chunk" script can choose another
// size for one request.
void Endpoint::answerSql(const HttpRequest& req, std::size_t rowsPerChunk,
                         ResponseWriter& out) const {
  if (req.method != "POST") {
    out.SendFixed(405, kText, "the SQL endpoint takes POST");
    return;
  }
  // An absent or empty "db" is accepted; only a different name is refused.
  if (const std::string db = req.query("db"); !db.empty() && db != kDatabase) {
    out.SendFixed(404, kText, "database not found: " + db);
    return;
  }
  db_.Answer(req.body, rowsPerChunk, out);
}

void Endpoint::Handle(const HttpRequest& req, ResponseWriter& out) const {
  // Checked before any routing, so the scripts need the credentials as well.
  if (!authorised(req)) {
    out.SendFixed(401, kText, "wrong or missing user name and password",
                  "WWW-Authenticate: Basic realm=\"tarnvik\"\r\n");
    return;
  }
  const std::string_view path = req.path();
  if (path == "/api/v2/sql") return answerSql(req, rowsPerChunk_, out);
  if (!path.starts_with("/script/")) {
    out.SendFixed(404, kText, "not found");
    return;
  }

  const std::vector<std::string> words = scriptWords(path);
  const std::string& name = words[0];
  // A missing argument reads as empty text, which number() turns down, so each script can ask for
  // its arguments without counting them. The views point into words and last as long as it does.
  auto arg = [&](std::size_t i) -> std::string_view {
    return i < words.size() ? std::string_view(words[i]) : std::string_view();
  };
  auto badArgs = [&] { out.SendFixed(400, kText, "bad arguments for script " + name); };

  if (name == "echo") {
    out.SendFixed(200, kJson, echoText(req));
  } else if (name == "status") {
    const auto status = number(arg(1));
    // 1xx is left out because a client takes such a status as interim and goes on waiting for the
    // final answer.
    if (!status || *status < 200 || *status > 599) return badArgs();
    out.SendFixed(static_cast<int>(*status), kText, arg(2));
  } else if (name == "gzip") {
    const auto times = number(arg(2));
    if (!times || *times > 1'000'000) return badArgs();
    std::string text;
    // The text is built in full before it is compressed: "/script/gzip/ab/3" answers with "ababab"
    // in gzip form.
    for (std::size_t i = 0; i < *times; ++i) text += arg(1);
    out.SendFixed(200, kJson, gzipped(text), "Content-Encoding: gzip\r\n");
  } else if (name == "gzipfill") {
    const auto count = number(arg(2));
    // At most 4 GiB once inflated; the fill is compressed in blocks, so the server never holds
    // that much.
    if (!count || *count > (std::size_t{4} << 30)) return badArgs();
    out.SendFixed(200, kJson, gzippedFill(arg(1), *count, arg(3)), "Content-Encoding: gzip\r\n");
  } else if (name == "raw") {
    if (out.StartChunked(200, kJson) && out.SendChunk(arg(1))) out.FinishChunked();
  } else if (name == "slow") {
    const auto delay = number(arg(1));
    const auto piece = number(arg(2));
    if (!delay || !piece || *piece == 0) return badArgs();
    sendSlowly(arg(3), *piece, static_cast<int>(*delay), out);
  } else if (name == "cut") {
    // The terminating chunk is left out, so the client sees the connection close in the middle of
    // the body.
    if (out.StartChunked(200, kJson)) out.SendChunk(arg(1));
    out.CloseAfter();
  } else if (name == "badframe") {
    // "zz" stands where a chunk size in hexadecimal must be, so the framing breaks after one good
    // chunk.
    if (out.StartChunked(200, kJson) && out.SendChunk(arg(1))) out.SendRaw("zz\r\n");
    out.CloseAfter();
  } else if (name == "stall") {
    if (out.StartChunked(200, kJson)) stallUntilClientGone(out);
    out.CloseAfter();
  } else if (name == "stall-head") {
    // Not even a status line is sent, unlike "stall", which stops after the response head.
    stallUntilClientGone(out);
  } else if (name == "redirect") {
    // An empty LOCATION sends none.
    const auto status = number(arg(1));
    if (!status || *status < 300 || *status > 399) return badArgs();
    const std::string location = arg(2).empty() ? "" : "Location: " + std::string(arg(2)) + "\r\n";
    out.SendFixed(static_cast<int>(*status), kText, "moved", location);
  } else if (name == "loop") {
    const auto status = number(arg(1));
    const auto at = number(arg(2));
    const auto stop = number(arg(3));
    if (!status || *status < 300 || *status > 399 || !at || !stop) return badArgs();
    // The position counts up to the stop: "/script/loop/302/0/2" redirects to 1, then to 2, and
    // the third request is answered with its own echo. With a start at or past the stop there is
    // no redirect.
    if (*at >= *stop) {
      out.SendFixed(200, kJson, echoText(req));
      return;
    }
    // The target ends in the SQL path, at which scriptWords stops, so the suffix does not add
    // arguments to the next round.
    const std::string next = "/script/loop/" + std::string(arg(1)) + "/" + std::to_string(*at + 1) +
                             "/" + std::string(arg(3)) + "/api/v2/sql?chunked=true";
    out.SendFixed(static_cast<int>(*status), kText, "moved", "Location: " + next + "\r\n");
  } else if (name == "headers") {
    const auto bytes = number(arg(1));
    if (!bytes || *bytes > (64u << 20)) return badArgs();
    std::string lines;
    // Each line is 1012 bytes, and whole lines are added until the size is reached: asking for
    // 2000 bytes gives two lines, 2024 bytes.
    const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    while (lines.size() < *bytes) lines += line;
    out.SendFixed(200, kText, "ok", lines);
  } else if (name == "longheader") {
    const auto bytes = number(arg(1));
    if (!bytes || *bytes > (16u << 20)) return badArgs();
    // One header whose value has exactly the requested length, where "headers" spreads the size
    // over many lines.
    out.SendFixed(200, kText, "ok", "X-Long: " + std::string(*bytes, 'l') + "\r\n");
  } else if (name == "open") {
    // The count includes the connection that asks, so it is at least 1.
    out.SendFixed(200, kText, std::to_string(OpenConnections()));
  } else if (name == "close") {
    // Nothing is written, so the client sees its request end in a closed connection without an
    // answer.
    out.CloseAfter();
  } else if (name == "big") {
    const auto rows = number(arg(1));
    if (!rows || *rows > kMaxSyntheticRows) return badArgs();
    const auto chunks = SyntheticChunks(*rows);
    // The views point into the chunks, which must stay alive until SendChunks has returned.
    const std::vector<std::string_view> views(chunks->begin(), chunks->end());
    if (out.StartChunked(200, kJson) && out.SendChunks(views)) out.FinishChunked();
  } else if (name == "chunk") {
    const auto rows = number(arg(1));
    if (!rows || *rows == 0) return badArgs();
    // The usual SQL rules still hold here, so this script too needs POST and an accepted database.
    answerSql(req, *rows, out);
  } else {
    out.SendFixed(404, kText, "unknown script: " + name);
  }
}

}  // namespace tarnvik::sample

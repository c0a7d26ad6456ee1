// sample_endpoint: a stand-in for the Tarnvik SQL endpoint, for development and tests.
//
//   sample_endpoint [--host 127.0.0.1] [--port 8086] [--rows-per-chunk 10000]
//                   [--user NAME --password TEXT] [--exit-with-stdin]
//
// Prints "listening HOST:PORT" as its first line on stdout once it accepts connections
// (--port 0 picks a free port). With --exit-with-stdin it ends when its stdin closes, so a
// test that started it cannot leave it behind. Otherwise it runs until killed. With --user (and
// --password, empty when left out) every request must carry that user name and password as
// HTTP basic authentication; anything else is answered 401.
//
// SQL mode: POST /api/v2/sql?chunked=true[&db=sample] with the SQL text as the body runs it
// on the built-in data set (table `cpu`, see sample_data.h) and answers with status 200 and
// the result as {"columns":[...],"metadata":[...],"rows":[[...],...]} chunks written one
// after another, each in an HTTP chunk of its own, at most --rows-per-chunk rows each. Column
// types are TIMESTAMP, VARCHAR, DOUBLE, BIGINT or BOOLEAN from the declared type of the result
// column (expressions: from their first value; an integer one named "time" is a TIMESTAMP).
// An SQL error answers status 400 with SQLite's error text; another database than "sample"
// answers 404 "database not found: NAME". The data set is read-only.
//
// Scripted answers for tests: a path /script/NAME[/ARG...][/api/v2/sql...] selects one per
// request, so one server serves many test cases. ARGs are percent-decoded path segments and
// end at the first segment "api"; what follows is ignored, so a data source URL of
// http://HOST:PORT/script/NAME/ARG... works as it is.
//   echo                   200, JSON describing the request as received: {"method",
//                          "target" (the request line's target), "version", "headers" (an
//                          array of [name, value], one per header line, in order), "body",
//                          "connection" (numbers the connections since start)}
//   status/CODE/TEXT       status CODE (200-599) with body TEXT
//   raw/TEXT               200 with body TEXT, as it is (well-formed chunked framing)
//   gzip/TEXT/TIMES        200 with body TEXT repeated TIMES times, gzip-encoded
//   gzipfill/HEAD/N/TAIL   200 with body HEAD, N bytes "a", then TAIL, gzip-encoded (N up to
//                          4 GiB: the endpoint deflates piece by piece)
//   slow/MS/BYTES/TEXT     200 with body TEXT in pieces of BYTES, MS milliseconds apart
//   cut/TEXT               200, TEXT, then the connection closes before the body's end
//   badframe/TEXT          200, TEXT, then a malformed chunk-size line and closing
//   stall                  200 headers, then nothing until the client goes away
//   stall-head             nothing at all until the client goes away
//   redirect/CODE/LOCATION status CODE (300-399) with header "Location: LOCATION" (none when
//                          LOCATION is empty) and body "moved"
//   loop/CODE/N/STOP       status CODE redirecting to loop/CODE/N+1/STOP/api/v2/sql?chunked=true
//                          (an absolute path) while N < STOP; at STOP the echo answer
//   headers/BYTES          200 with at least BYTES bytes of "X-Filler" header lines
//   longheader/BYTES       200 with one header line "X-Long: " and BYTES more bytes
//   open                   200 with the count of connections the server holds open, this one
//                          included
//   close                  closes the connection without an answer
//   big/ROWS               a synthetic answer of ROWS rows (see synthetic.h), from memory
//   chunk/ROWS             the SQL mode with ROWS rows per chunk
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tools/sample_endpoint/endpoint.h"
#include "tools/sample_endpoint/http_server.h"
#include "tools/sample_endpoint/sample_data.h"

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8086;
  std::size_t rowsPerChunk = 10'000;
  bool exitWithStdin = false;
  std::optional<std::string> user;
  std::optional<std::string> password;
};

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr,
               "sample_endpoint: %s\nusage: sample_endpoint [--host ADDR] [--port N] "
               "[--rows-per-chunk N]\n                       [--user NAME --password TEXT] "
               "[--exit-with-stdin]\n",
               problem);
  std::exit(2);
}

std::size_t positive(std::string_view text, const char* flag) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    usage((std::string("bad value for ") + flag).c_str());
  }
  return n;
}

Options parse(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage((std::string("missing value for ") + argv[i]).c_str());
      return argv[++i];
    };
    if (flag == "--host") {
      opt.host = value();
    } else if (flag == "--port") {
      const std::size_t port = positive(value(), "--port");
      if (port > 65535) usage("bad value for --port");
      opt.port = static_cast<int>(port);
    } else if (flag == "--rows-per-chunk") {
      opt.rowsPerChunk = positive(value(), "--rows-per-chunk");
      if (opt.rowsPerChunk == 0) usage("bad value for --rows-per-chunk");
    } else if (flag == "--user") {
      opt.user = std::string(value());
    } else if (flag == "--password") {
      opt.password = std::string(value());
    } else if (flag == "--exit-with-stdin") {
      opt.exitWithStdin = true;
    } else {
      usage((std::string("unknown option ") + argv[i]).c_str());
    }
  }
  if (opt.password && !opt.user) usage("--password needs --user");
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  // Clients that go away mid-answer must not end the server.
  signal(SIGPIPE, SIG_IGN);

  const auto db = tarnvik::sample::SampleDatabase::Create();
  if (!db) {
    std::fprintf(stderr, "sample_endpoint: %s\n", db.error().message.c_str());
    return 1;
  }
  tarnvik::sample::HttpServer server;
  const auto bound = server.Bind(opt.host, opt.port);
  if (!bound) {
    std::fprintf(stderr, "sample_endpoint: %s\n", bound.error().message.c_str());
    return 1;
  }
  const int port = *bound;
  if (opt.exitWithStdin) {
    std::thread([] {
      char c;
      while (read(STDIN_FILENO, &c, 1) > 0) {
      }
      std::_Exit(0);
    }).detach();
  }
  // Starters wait for this line; flush it at once.
  const bool v6 = opt.host.find(':') != std::string::npos;
  std::printf("listening %s%s%s:%d\n", v6 ? "[" : "", opt.host.c_str(), v6 ? "]" : "", port);
  std::fflush(stdout);

  std::optional<std::string> credentials;
  if (opt.user) credentials = *opt.user + ":" + opt.password.value_or("");
  const tarnvik::sample::Endpoint endpoint(**db, opt.rowsPerChunk, credentials);
  server.Serve([&endpoint](const tarnvik::sample::HttpRequest& req,
                           tarnvik::sample::ResponseWriter& out) { endpoint.Handle(req, out); });
}

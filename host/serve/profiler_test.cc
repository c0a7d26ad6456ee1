/*
 * Exercises the profiling endpoint inside the test process, over real sockets. The switch tests
 * feed made-up variables to the start-up call and compare the whole sequence of log records; the
 * endpoint tests share one server on a port the system chose, and the heap tests also look at the
 * dump directory on disk. A server that has started is never stopped and its detached thread keeps
 * a reference to its logger, so a logger handed to a server that does listen must be static.
 */
#include "host/serve/profiler.h"

#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#if TARNVIK_HEAP_PROFILE
#include <gperftools/heap-profiler.h>
#endif
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "host/records/test_logger.h"
#include "tests/support/temp_dir.h"

// A function with a name the symbol endpoint must find.
extern "C" __attribute__((noinline)) unsigned tarnvik_profiler_test_marker(unsigned x) {
  // C linkage leaves the name unmangled, and the endpoint does no demangling, so the symbol test
  // can compare it as written. Unsigned arithmetic lets the sampling loop feed results back in
  // without end, since overflow wraps.
  return x * 3u + 1u;
}

namespace tarnvik::serve {
namespace {

constexpr std::string_view kId = "norvex-tarnvik-backend-datasource";

EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
  // The lookup owns its map, so it outlives the caller's temporary. A variable set to empty text
  // comes back as an empty string, not as nullopt.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Records as "level message key=value ...", for whole-sequence comparisons.
std::vector<std::string> render(const std::vector<LoggedRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    std::string line = r.level == LogLevel::kError  ? "error "
                       : r.level == LogLevel::kInfo ? "info "
                                                    : "other ";
    line += r.message;
    for (const auto& p : r.pairs) {
      line += " " + p.key + "=";
      if (auto* b = std::get_if<bool>(&p.value)) line += *b ? "true" : "false";
      if (auto* s = std::get_if<std::string>(&p.value)) line += "\"" + *s + "\"";
    }
    out.push_back(line);
  }
  return out;
}

// An IPv6-and-IPv4 listening socket that holds a port; -1 on failure.
int holdPort(int& port) {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  socklen_t len = sizeof addr;
  // The zeroed address means every interface and port 0, so the kernel picks a free port;
  // getsockname then reads back which one it was.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 1) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  port = ntohs(addr.sin6_port);
  return fd;
}

TEST(ProfilerSwitch, OnlyTheExactPluginIdSwitchesItOn) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"unset", {}},
      {"another plugin", {{"GF_PLUGINS_PROFILER", "grafana-other-datasource"}}},
      {"other letter case", {{"GF_PLUGINS_PROFILER", "Norvex-Tarnvik-Backend-Datasource"}}},
      {"trailing space", {{"GF_PLUGINS_PROFILER", "norvex-tarnvik-backend-datasource "}}},
      {"empty", {{"GF_PLUGINS_PROFILER", ""}, {"GF_PLUGINS_PROFILER_PORT", "6061"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLogger log;
    StartProfilerIfAsked(kId, fakeEnv(c.env), log);
    // Exactly one record shows the early return: the "empty" case sets a port too, yet no port
    // record may follow.
    EXPECT_EQ(render(log.Records()), std::vector<std::string>{"info Profiler enabled=false"});
  }
}

TEST(ProfilerSwitch, ServesTheIndexOnTheChosenPortOfEveryInterface) {
  int port = 0;
  const int held = holdPort(port);
  ASSERT_GE(held, 0);
  close(held);  // free again, and known to be free a moment ago
  const std::string portText = std::to_string(port);
  static TestLogger log;  // the server reports to it for the rest of the process
  StartProfilerIfAsked(
      kId,
      fakeEnv({{"GF_PLUGINS_PROFILER", std::string(kId)}, {"GF_PLUGINS_PROFILER_PORT", portText}}),
      log);
  EXPECT_EQ(render(log.Records()),
            (std::vector<std::string>{"info Profiler enabled=true",
                                      "info Profiler port=\"" + portText + "\""}));
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    httplib::Client client(host, port);
    const auto res = client.Get("/debug/pprof/");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("href=\"profile?seconds=30\""), std::string::npos) << res->body;
  }
}

TEST(ProfilerSwitch, ReportsAPortItCannotListenOnAndGoesOn) {
  int port = 0;
  const int held = holdPort(port);
  ASSERT_GE(held, 0);
  struct Case {
    std::string port;
    std::string wantError;
  };
  const Case cases[] = {
      {std::to_string(port), "error Error Running profiler: listen tcp :" + std::to_string(port) +
                                 ": bind: Address already in use"},
      {"http", "error Error Running profiler: listen tcp :http: unknown port"},
      {"70000", "error Error Running profiler: listen tcp :70000: unknown port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    // A local logger is enough here: the thread that keeps a reference to it is created only after
    // a successful bind.
    TestLogger log;
    StartProfilerIfAsked(
        kId,
        fakeEnv({{"GF_PLUGINS_PROFILER", std::string(kId)}, {"GF_PLUGINS_PROFILER_PORT", c.port}}),
        log);
    EXPECT_EQ(render(log.Records()),
              (std::vector<std::string>{"info Profiler enabled=true",
                                        "info Profiler port=\"" + c.port + "\"", c.wantError}));
  }
  close(held);
}

// One server on a port the system chose, shared by the endpoint tests.
class ProfilerEndpoints : public ::testing::Test {
 protected:
  // googletest calls this once, before the suite's first test. The logger is static because the
  // server thread goes on after the suite.
  static void SetUpTestSuite() {
    static TestLogger log;
    auto port = StartProfilerServer("", log);
    ASSERT_TRUE(port.has_value()) << port.error().message;
    port_ = *port;
  }
  static httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    // The CPU profile handler sleeps through its whole window before it answers, so the read
    // timeout must exceed the longest window asked for here, 2 seconds.
    c.set_read_timeout(60, 0);
    return c;
  }
  static inline int port_ = 0;
};

TEST_F(ProfilerEndpoints, CommandLineAndUnknownProfiles) {
  auto c = client();
  const auto cmdline = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_EQ(cmdline->status, 200);
  EXPECT_NE(cmdline->body.find("startup_test"), std::string::npos);
  EXPECT_FALSE(cmdline->body.ends_with('\0'));

  const auto unknown = c.Get("/debug/pprof/goroutine");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST_F(ProfilerEndpoints, SymbolNamesTheFunctionsAtPostedAddresses) {
  auto c = client();
  const auto probe = c.Get("/debug/pprof/symbol");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->body, "num_symbols: 1\n");

  char pc[32];
  // "%#llx" is the server's format too, so the echoed address matches the posted text. One byte
  // past the start is still inside the function.
  std::snprintf(pc, sizeof pc, "%#llx",
                static_cast<unsigned long long>(
                    reinterpret_cast<std::uintptr_t>(&tarnvik_profiler_test_marker) + 1));
  // pprof posts with curl's form content type; large profiles post many kilobytes.
  std::string body = std::string(pc) + "+0x0+junk";
  while (body.size() < 20'000) body += "+0x0";
  // Only the marker comes back: "0x0" is skipped as address 0, and "junk" because it does not
  // parse to its end. The padding brings the body to at least 20,000 bytes, past httplib's 8 KiB
  // form cap, so this passes only while the handler reads the body itself.
  const auto named = c.Post("/debug/pprof/symbol", body, "application/x-www-form-urlencoded");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->status, 200);
  EXPECT_EQ(named->body, "num_symbols: 1\n" + std::string(pc) + " tarnvik_profiler_test_marker\n");
}

TEST_F(ProfilerEndpoints, CpuProfileIsInTheProfilersFileFormat) {
  std::atomic<bool> done{false};
  std::thread burn([&] {  // something to sample
    volatile unsigned x = 0;
    while (!done) x = tarnvik_profiler_test_marker(x);
  });
  for (const char* path : {"/debug/pprof/profile?seconds=1", "/debug/pprof/trace"}) {
    SCOPED_TRACE(path);
    auto c = client();
    const auto res = c.Get(path);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    // Header: five machine words 0, 3, 0, sampling period in microseconds, 0; the memory
    // map of the process follows the samples.
    ASSERT_GE(res->body.size(), 5 * sizeof(std::uintptr_t));
    std::uintptr_t header[5];
    // Copied rather than cast, since the string's bytes need not be aligned for machine words.
    std::memcpy(header, res->body.data(), sizeof header);
    EXPECT_EQ(header[0], 0u);
    EXPECT_EQ(header[1], 3u);
    EXPECT_EQ(header[2], 0u);
    EXPECT_GT(header[3], 0u);
    EXPECT_NE(res->body.find("startup_test"), std::string::npos);
  }
  done = true;
  burn.join();
}

TEST_F(ProfilerEndpoints, OneCpuProfileAtATime) {
  auto first = std::async(std::launch::async, [] {
    auto c = client();
    auto res = c.Get("/debug/pprof/profile?seconds=2");
    return res ? res->status : -1;
  });
  ProfilerState state{};
  // Waits about 200 × 10 ms = 2 s at most for the first request to start sampling. Without the
  // wait the second request could take the profile lock first and the statuses would swap. Polling
  // works because server and test share one process.
  for (int i = 0; i < 200 && !state.enabled; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ProfilerGetCurrentState(&state);
  }
  ASSERT_TRUE(state.enabled);
  auto c = client();
  const auto second = c.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 500);
  EXPECT_EQ(first.get(), 200);
}

#if TARNVIK_HEAP_PROFILE
TEST_F(ProfilerEndpoints, HeapProfilesOnceRecording) {
  // Has to come before the index request, because the index lists "heap" only while the profiler
  // is running.
  ASSERT_TRUE(StartHeapProfiler());
  auto keep = std::make_unique<std::vector<char>>(1 << 20);
  auto c = client();
  const auto index = c.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_NE(index->body.find("href=\"heap\""), std::string::npos);
  for (const char* path : {"/debug/pprof/heap", "/debug/pprof/growth"}) {
    SCOPED_TRACE(path);
    const auto res = c.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body.starts_with("heap profile:")) << res->body.substr(0, 200);
  }
}

// Dumps go into a fresh directory only we can enter: links planted in TMPDIR under names a
// process id makes predictable must not redirect them.
TEST(HeapProfiler, DumpsIntoAPrivateFreshDirectory) {
  namespace fs = std::filesystem;
  const tarnvik::testing::TempDir tmpDir("heap_dir_test");
  ASSERT_TRUE(tmpDir.ok());
  const fs::path tmp = tmpDir.path();
  // The link target does not exist, so a dump written through one of the links would create it;
  // its absence afterwards is the proof.
  const fs::path victim = tmp / "victim";
  for (const char* suffix : {".0001.heap", ".0002.heap", ".0003.heap"}) {
    fs::create_symlink(victim, tmp / ("tarnvik-heap." + std::to_string(getpid()) + suffix));
  }
  ASSERT_EQ(setenv("TMPDIR", tmp.c_str(), 1), 0);
  // TMPDIR is read during this call, so it must be set before. The profiler must also be off at
  // this point: if it is running, the call returns at once and keeps the earlier directory.
  ASSERT_TRUE(StartHeapProfiler());
  HeapProfilerDump("test");
  unsetenv("TMPDIR");

  EXPECT_FALSE(fs::exists(victim));
  const fs::path dir = HeapProfileDirectory();
  EXPECT_EQ(dir.parent_path(), tmp);
  struct stat st {};
  // lstat does not follow links, so a link in the directory's place would fail the S_ISDIR check.
  ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  bool dumped = false;
  for (const auto& entry : fs::directory_iterator(dir)) {
    dumped = dumped || entry.path().extension() == ".heap";
  }
  EXPECT_TRUE(dumped);
  // Stopped last, because HeapProfileDirectory returns an empty string once the profiler is off.
  HeapProfilerStop();
}
#endif

}  // namespace
}  // namespace tarnvik::serve

/*
 * Checks how a start of the plugin becomes run options: which executable path counts, whether it
 * is a debug build, and where the address comes from. The environment is a lookup over a map, and
 * the file cases work in a temporary tree with pkg and dist folders, so neither depends on the
 * machine. Path rules are tested as tables of strings, while one test asks the running process
 * itself. Failures travel as Result values, so the tests assert has_value before they read a
 * result.
 */
#include "host/serve/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>

#include "tests/support/temp_dir.h"

namespace tarnvik::serve {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kId = "norvex-tarnvik-backend-datasource";
// kId in upper case with each "-" turned into "_", behind a fixed prefix. It is spelled out so
// that the expected name does not come from the function under test.
const std::string kLocatorVar = "GF_PLUGIN_GRPC_ADDRESS_NORVEX_TARNVIK_BACKEND_DATASOURCE";

// The map moves into the closure, so the lookup owns its variables. A missing name gives nullopt
// and a name set to "" gives an empty string, which keeps unset and empty apart.
EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A build tree with <root>/pkg and <root>/dist, removed afterwards.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here also skips the test body, so no test runs on a tree that was not made.
    ASSERT_TRUE(tree_.ok());
    fs::create_directories(root_ / "pkg");
    fs::create_directories(root_ / "dist");
  }

  // The stream is a temporary, so the file is flushed and closed when the statement ends, before
  // the code under test reads it. Binary mode keeps line ends as given.
  void write(const fs::path& rel, std::string_view content) {
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }

  // Must stay declared before root_, which is initialised from it.
  const tarnvik::testing::TempDir tree_{"startup_test"};
  const fs::path root_ = tree_.path();
};

TEST(LocatorVariable, NamesThePlugin) {
  EXPECT_EQ(LocatorVariable(kId), kLocatorVar);
  EXPECT_EQ(LocatorVariable("a-b1-C"), "GF_PLUGIN_GRPC_ADDRESS_A_B1_C");
}

TEST(IsDebugBuild, MatchesOnlyTheDebugBinaryInPkg) {
  struct Case {
    const char* path;
    bool want;
  };
  // The binary must be named exactly __debug_bin and lie directly in a folder named exactly pkg.
  // The notpkg row fails a check that merely compares the end of the string with
  // "pkg/__debug_bin".
  const Case cases[] = {
      {"/home/dev/tarnvik/build/pkg/__debug_bin", true},
      {"/pkg/__debug_bin", true},
      {"/home/dev/tarnvik/build/pkg/__debug_bin2", false},
      {"/home/dev/tarnvik/build/notpkg/__debug_bin", false},
      {"/home/dev/tarnvik/build/__debug_bin", false},
      {"/home/dev/tarnvik/build/pkg/__debug_bin/x", false},
      {"/var/lib/grafana/plugins/tarnvik/gpx_tarnvik_linux_amd64", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsDebugBuild(c.path), c.want);
  }
}

TEST(OwnExecutablePath, IsTheRunningBinary) {
  const auto path = OwnExecutablePath();
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_TRUE(fs::path(*path).is_absolute());
  // Compares the files, not the spelling of their paths, because /proc/self/exe is a link.
  EXPECT_TRUE(fs::equivalent(*path, "/proc/self/exe"));
}

TEST(LaunchedExecutablePath, TakesTheLauncherOnlyForItsOwnLoader) {
  struct Case {
    const char* name;
    const char* running;
    std::optional<std::string> launcher;
    const char* want;
  };
  const std::string plugins = "/var/lib/grafana/plugins/tarnvik";
  // The launcher's path wins only if the running file lies directly in the lib folder beside an
  // absolute launcher path; otherwise the running path comes back. In the last row /p/./q/../gpx
  // becomes /p/gpx, whose lib folder is /p/lib, so /p/lib/ld.so matches and the normalised path is
  // returned.
  const Case cases[] = {
      {"started through the launcher", "/var/lib/grafana/plugins/tarnvik/lib/ld-linux-x86-64.so.2",
       plugins + "/gpx_tarnvik_linux_amd64",
       "/var/lib/grafana/plugins/tarnvik/gpx_tarnvik_linux_amd64"},
      {"no launcher", "/opt/build/pkg/main/tarnvik-plugin", std::nullopt,
       "/opt/build/pkg/main/tarnvik-plugin"},
      {"empty variable", "/x/lib/ld-linux-x86-64.so.2", "", "/x/lib/ld-linux-x86-64.so.2"},
      {"inherited by a program elsewhere", "/opt/build/pkg/__debug_bin",
       plugins + "/gpx_tarnvik_linux_amd64", "/opt/build/pkg/__debug_bin"},
      {"another folder's launcher", "/other/lib/ld-linux-x86-64.so.2",
       plugins + "/gpx_tarnvik_linux_amd64", "/other/lib/ld-linux-x86-64.so.2"},
      {"a loader deeper down", "/var/lib/grafana/plugins/tarnvik/lib/sub/ld.so",
       plugins + "/gpx_tarnvik_linux_amd64", "/var/lib/grafana/plugins/tarnvik/lib/sub/ld.so"},
      {"relative launcher path", "/x/lib/ld.so", "x/gpx", "/x/lib/ld.so"},
      {"launcher path not normalised", "/p/lib/ld.so", "/p/./q/../gpx", "/p/gpx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LaunchedExecutablePath(c.running, c.launcher), c.want);
  }
}

TEST_F(TreeTest, AddressComesFromVariableThenFile) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;  // locator variable
    std::optional<std::string> file;      // dist/standalone.txt
    std::string wantAddress;
  };
  const Case cases[] = {
      {"nothing: managed mode", std::nullopt, std::nullopt, ""},
      {"variable", ":7000", std::nullopt, ":7000"},
      {"file", std::nullopt, ":7001", ":7001"},
      {"file content is kept whole", std::nullopt, " localhost:7000\n", " localhost:7000\n"},
      {"empty file counts as absent", std::nullopt, "", ""},
      {"variable wins over file", "localhost:7000", ":7001", "localhost:7000"},
      {"empty variable falls back to file", "", ":7001", ":7001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one tree, so the file of the case before must go. Removing a file that does
    // not exist is no error.
    fs::remove(root_ / "dist" / "standalone.txt");
    if (c.file) write("dist/standalone.txt", *c.file);
    std::map<std::string, std::string> vars;
    if (c.variable) vars[kLocatorVar] = *c.variable;
    // Outside a debug build the mode is only passed through: both values must give the same
    // address and directory.
    for (bool standalone : {false, true}) {
      const auto got = WorkOutRunOptions(standalone, (root_ / "dist" / "gpx_tarnvik").string(), kId,
                                         fakeEnv(vars));
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->standalone, standalone);
      EXPECT_EQ(got->address, c.wantAddress);
      EXPECT_FALSE(got->debugger);
      EXPECT_EQ(got->pluginDir, (root_ / "dist").string());
    }
  }
}

TEST_F(TreeTest, UnreadableFileCountsAsAbsent) {
  fs::create_directories(root_ / "dist" / "standalone.txt");  // a directory cannot be read
  // The failed read is not reported as an error; the start goes on with an empty address.
  const auto got = WorkOutRunOptions(false, (root_ / "dist" / "gpx").string(), kId, fakeEnv({}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->address, "");
}

TEST_F(TreeTest, DebugBuildPicksFreePortAndDistDirectory) {
  write("dist/standalone.txt", ":7001");
  const std::string exe = (root_ / "pkg" / "__debug_bin").string();
  const auto got = WorkOutRunOptions(true, exe, kId, fakeEnv({{kLocatorVar, ":7002"}}));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(got->debugger);
  // The binary lies in pkg, yet the plugin directory is the dist folder next to it.
  EXPECT_EQ(got->pluginDir, (root_ / "dist").string());
  // The free port wins over the variable and the file.
  ASSERT_TRUE(got->address.starts_with(":")) << got->address;
  int port = 0;
  const auto digits = std::string_view(got->address).substr(1);
  // Parsing must also use up the text: ":80x" would give 80 without an error but stop before the
  // end.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  EXPECT_TRUE(ec == std::errc() && end == digits.data() + digits.size()) << got->address;
  EXPECT_GT(port, 0);
  EXPECT_LT(port, 65536);

  // Without -standalone the debug binary is an ordinary start from its own directory.
  const auto plain = WorkOutRunOptions(false, exe, kId, fakeEnv({}));
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->debugger);
  EXPECT_EQ(plain->pluginDir, (root_ / "pkg").string());
  EXPECT_EQ(plain->address, "");
}

// A failed path lookup can be handed in as it is; its message must come out unchanged.
TEST(WorkOutRunOptions, PassesOnAMissingExecutablePath) {
  const Result<std::string> missing = Fail("readlink /proc/self/exe: No such file or directory");
  const auto got = WorkOutRunOptions(false, missing, kId, fakeEnv({}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "readlink /proc/self/exe: No such file or directory");
}

}  // namespace
}  // namespace tarnvik::serve

/*
 * Runs the choice of trust sources and the loading of roots against a scratch directory and a
 * made-up environment. The loading test writes certificate files, passes explicit source lists to
 * LoadTrustedRoots and counts the certificates in the text that comes back. The selection test
 * answers variable lookups from a map, so the machine's own variables do not affect the result.
 */
#include "pkg/plugin/http/internal/trust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/support/certificates.h"
#include "tests/support/temp_dir.h"

namespace tarnvik::plugin::http_internal {
namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before anything reads it.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Counts opening markers only: a closing line says END and a key's header names another type, so
// each certificate adds one.
std::size_t certificatesIn(const std::string& blob) {
  std::size_t n = 0;
  for (std::size_t at = blob.find("BEGIN CERTIFICATE"); at != std::string::npos;
       at = blob.find("BEGIN CERTIFICATE", at + 1)) {
    ++n;
  }
  return n;
}

TEST(LoadTrustedRootsTest, ReadsEveryCertificateOnce) {
  const tarnvik::testing::TempDir dir("http-test");
  ASSERT_TRUE(tarnvik::testing::TestCertificates(dir.path()).ok());
  // Three distinct certificates to play with.
  const std::string a = readText(dir.file("ca.pem"));
  const std::string b = readText(dir.file("server.pem"));
  const std::string c = readText(dir.file("untrusted.pem"));
  const std::string broken =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  writeText(dir.file("a.pem"), a);
  // The order matters: c comes last, after the broken block and the key, so a loader that stopped
  // at either would return 1 certificate instead of 2.
  writeText(dir.file("bc.pem"),
            "comment\n" + b + broken + readText(dir.file("server-key.pem")) + c);
  writeText(dir.file("empty.pem"), "");
  std::filesystem::create_directories(dir.file("d/sub"));
  writeText(dir.file("d/1.pem"), a + b);
  writeText(dir.file("d/2.pem"), b);
  writeText(dir.file("d/sub/3.pem"), c);  // subdirectories are not read
  const std::string missing = dir.file("missing.pem");

  // `want` counts distinct certificates. In the directory case a.pem gives a, d/1.pem adds b and
  // d/2.pem repeats b, which makes 2; descending into d/sub would make 3.
  struct Case {
    std::string name;
    TrustSources sources;
    std::size_t want;
  } cases[] = {
      {"first readable file wins", {{missing, dir.file("a.pem"), dir.file("bc.pem")}, {}}, 1},
      {"an empty readable file still wins", {{dir.file("empty.pem"), dir.file("a.pem")}, {}}, 0},
      {"a broken block and a key are skipped", {{dir.file("bc.pem")}, {}}, 2},
      {"directories add, duplicates count once",
       {{dir.file("a.pem")}, {missing, dir.file("d")}},
       2},
      {"nothing there", {{missing}, {missing}}, 0},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(certificatesIn(LoadTrustedRoots(t.sources)), t.want);
  }
}

TEST(TrustSourcesFromEnvironmentTest, VariablesReplaceTheLists) {
  // "/a::/b:" splits at its colons into "/a", "", "/b" and ""; the empty pieces are dropped, which
  // leaves two directories.
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::optional<std::vector<std::string>> files, dirs;  // nullopt: the defaults
  } cases[] = {
      {"defaults", {}, std::nullopt, std::nullopt},
      {"empty values are unset",
       {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}},
       std::nullopt,
       std::nullopt},
      {"both replaced",
       {{"SSL_CERT_FILE", "/x/ca.pem"}, {"SSL_CERT_DIR", "/a::/b:"}},
       std::vector<std::string>{"/x/ca.pem"},
       std::vector<std::string>{"/a", "/b"}},
  };
  const TrustSources defaults = TrustSourcesFromEnvironment([](const char*) { return nullptr; });
  EXPECT_EQ(defaults.files.front(), "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(defaults.files.size(), 6u);
  EXPECT_EQ(defaults.dirs, (std::vector<std::string>{"/etc/ssl/certs", "/etc/pki/tls/certs",
                                                     "/system/etc/security/cacerts"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrustSources got = TrustSourcesFromEnvironment([&](const char* name) -> const char* {
      const auto it = c.vars.find(name);
      return it == c.vars.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.files, c.files.value_or(defaults.files));
    EXPECT_EQ(got.dirs, c.dirs.value_or(defaults.dirs));
  }
}

}  // namespace
}  // namespace tarnvik::plugin::http_internal

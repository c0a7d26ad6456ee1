/*
 * Checks the pieces of the launch handshake one by one: the cookie, the version choice, text
 * quoting, the handshake line and the socket's directory and path. The first five are compared as
 * plain values, while the path tests work in a temporary directory because `CreateSocketPath`
 * creates and deletes a real file.
 */
#include "host/serve/handshake.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/temp_dir.h"

namespace tarnvik::serve {
namespace {

TEST(HandshakeTest, CookieMustMatchExactly) {
  struct Case {
    const char* value;
    bool want;
  };
  const Case cases[] = {
      {nullptr, false},       {"", false},          {"Datasource", false},
      {"datasource ", false}, {"datasourc", false}, {"datasource", true},
  };
  for (const Case& c : cases) {
    // The null case needs a substitute text here, since the trace message is built from the
    // pointer.
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(CookieAccepted(c.value), c.want);
  }
}

// The list affects only the complaints: "3" falls back to 2 without one, and signed numbers such
// as "+2" parse. A trailing comma yields an empty last piece, which is reported, and twenty nines
// do not fit 64 bits.
TEST(HandshakeTest, VersionIsAlwaysTwoAndBadPiecesAreReported) {
  struct Case {
    const char* versions;
    std::string wantComplaints;
  };
  const Case cases[] = {
      {nullptr, ""},
      {"", ""},
      {"1", ""},
      {"3", ""},
      {"1,2", ""},
      {"+2,-1", ""},
      {"2,x", R"(server sent invalid plugin version "x")"},
      {"x,y", R"(server sent invalid plugin version "x")"
              R"(server sent invalid plugin version "y")"},
      {" 2", R"(server sent invalid plugin version " 2")"},
      {"2,", R"(server sent invalid plugin version "")"},
      {"-", R"(server sent invalid plugin version "-")"},
      {"99999999999999999999", R"(server sent invalid plugin version "99999999999999999999")"},
      {"2\n", R"(server sent invalid plugin version "2\n")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.versions ? c.versions : "(unset)");
    // Fresh for each case because the function appends; in "x,y" the two complaints follow each
    // other with no separator.
    std::string complaints;
    EXPECT_EQ(NegotiateProtocolVersion(c.versions, complaints), 2);
    EXPECT_EQ(complaints, c.wantComplaints);
  }
}

TEST(HandshakeTest, QuoteTextEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The zero byte needs an explicit length, or the string would end before it. "\xFF" and "a" are
  // separate literals because a hex escape would otherwise take the "a" as another digit.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n\a\b\f\v", R"("\t\r\n\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {std::string("\0", 1), R"("\x00")"},
      {"h\xC3\xA9", "\"h\xC3\xA9\""},  // printable non-ASCII stays
      {"\xFF"
       "a",
       R"("\xffa")"},                   // invalid UTF-8 byte
      {"\xE2\x80\xA8", R"("\u2028")"},  // invisible separator
      {"\xC2\xA0", R"("\u00a0")"},      // non-breaking space
      {"\xE2\x82", R"("\xe2\x82")"},    // cut-off sequence
  };
  for (const Case& c : cases) {
    // Traces the expected text, since the input may hold unprintable bytes.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(QuoteText(c.in), c.want);
  }
}

// An empty certificate still leaves its separator, so the line keeps six fields either way.
TEST(HandshakeTest, HandshakeLineFields) {
  EXPECT_EQ(HandshakeLine(2, "unix", "/tmp/plugin42", ""), "1|2|unix|/tmp/plugin42|grpc|\n");
  EXPECT_EQ(HandshakeLine(2, "unix", "/tmp/plugin42", "QUJD"),
            "1|2|unix|/tmp/plugin42|grpc|QUJD\n");
}

TEST(HandshakeTest, SocketDirectoryFallsBackToTmp) {
  EXPECT_EQ(SocketDirectory(nullptr), "/tmp");
  EXPECT_EQ(SocketDirectory(""), "/tmp");
  EXPECT_EQ(SocketDirectory("/var/run/x"), "/var/run/x");
}

TEST(HandshakeTest, RelativeTmpdirStillGivesAnAbsoluteSocketPath) {
  const std::string cwd = std::filesystem::current_path().string();
  // None of these directories has to exist: the path is made absolute and normalised as text, so
  // "run/../run/sub" becomes "run/sub" under the working directory.
  for (const char* tmpdir : {"run", "./run", "run/../run/sub", "."}) {
    SCOPED_TRACE(tmpdir);
    const std::string dir = SocketDirectory(tmpdir);
    EXPECT_TRUE(dir.starts_with('/')) << dir;
    // Both sides are canonicalised, so symbolic links or a trailing slash, as "." can leave, make
    // no difference.
    EXPECT_EQ(std::filesystem::weakly_canonical(dir),
              std::filesystem::weakly_canonical(std::filesystem::path(cwd) / tmpdir));
  }
}

class SocketPathTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  const tarnvik::testing::TempDir tmp_{"serve_sock", "/tmp"};  // short socket paths
  // Initialised from `tmp_`, so it must stay declared after it.
  const std::string dir_ = tmp_.path().string();
};

TEST_F(SocketPathTest, FreshNameInDirectoryLeftFree) {
  auto a = CreateSocketPath(dir_);
  auto b = CreateSocketPath(dir_);
  ASSERT_TRUE(a.has_value()) << a.error().message;
  ASSERT_TRUE(b.has_value()) << b.error().message;
  const std::string prefix = dir_ + "/plugin";
  for (const std::string& path : {*a, *b}) {
    SCOPED_TRACE(path);
    // Stops the test on a mismatch, because the digits are cut off at the prefix's length next.
    ASSERT_EQ(path.compare(0, prefix.size(), prefix), 0);
    const std::string digits = path.substr(prefix.size());
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
    // The name is reserved and then freed for the listener to bind.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_NE(*a, *b);
}

// Only the start of each message is compared, as random digits follow it. The 120-letter directory
// does not exist either, but the length is checked before the file is opened, so the message
// begins with "listen unix" and not "open".
TEST_F(SocketPathTest, Failures) {
  struct Case {
    const char* name;
    std::string dir;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"missing directory", dir_ + "/missing", "open " + dir_ + "/missing/plugin"},
      {"path longer than a socket address", dir_ + "/" + std::string(120, 'd'),
       "listen unix " + dir_ + "/" + std::string(120, 'd') + "/plugin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CreateSocketPath(c.dir);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message.compare(0, c.wantPrefix.size(), c.wantPrefix), 0)
        << got.error().message;
  }
}

}  // namespace
}  // namespace tarnvik::serve

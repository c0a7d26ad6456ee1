/*
 * Feeds argument vectors to `ParseCommandLine` and compares exit status and message exactly, down
 * to the last line end. One table, run with a fixed program name, holds the parsing rules, so a
 * new rule can be covered by adding a row. A second test covers how the program's own name is
 * printed.
 */
#include "host/serve/flags.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnvik::serve {
namespace {

// Must name the same program that the table test puts in front of each row's arguments.
const std::string kUsage =
    "Usage of ./gpx_tarnvik:\n"
    "  -standalone\n"
    "    \tshould this run standalone\n";

TEST(ParseCommandLine, Table) {
  // A row without a status expects parsing to succeed with an empty message; a row with one
  // expects the text to print before the process ends.
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the program path
    bool standalone;
    std::optional<int> status;
    std::string message;
  };
  const Case cases[] = {
      {"no arguments", {}, false, std::nullopt, ""},
      {"one dash", {"-standalone"}, true, std::nullopt, ""},
      {"two dashes", {"--standalone"}, true, std::nullopt, ""},
      {"value true forms", {"-standalone=T"}, true, std::nullopt, ""},
      {"value 1", {"--standalone=1"}, true, std::nullopt, ""},
      {"value True", {"-standalone=True"}, true, std::nullopt, ""},
      {"value TRUE", {"-standalone=TRUE"}, true, std::nullopt, ""},
      {"value false", {"-standalone=false"}, false, std::nullopt, ""},
      {"value F", {"-standalone=F"}, false, std::nullopt, ""},
      {"value 0", {"-standalone=0"}, false, std::nullopt, ""},
      {"later occurrence wins", {"-standalone", "-standalone=FALSE"}, false, std::nullopt, ""},
      {"separate value is a non-option", {"-standalone", "false"}, true, std::nullopt, ""},
      {"stops at first non-option", {"run", "-standalone"}, false, std::nullopt, ""},
      {"stops at lone dash", {"-", "-standalone"}, false, std::nullopt, ""},
      {"stops after double dash", {"--", "-standalone"}, false, std::nullopt, ""},
      {"nothing after stop is checked", {"-standalone", "x", "-nope"}, true, std::nullopt, ""},
      {"empty argument stops", {"", "-nope"}, false, std::nullopt, ""},
      {"-h", {"-h"}, false, 0, kUsage},
      {"-help", {"-help"}, false, 0, kUsage},
      {"--help", {"--help"}, false, 0, kUsage},
      {"help with a value", {"-h=1"}, false, 0, kUsage},
      {"help after the option", {"-standalone", "--help"}, true, 0, kUsage},
      {"undefined option", {"-x"}, false, 2, "flag provided but not defined: -x\n" + kUsage},
      {"undefined with value",
       {"--port=7"},
       false,
       2,
       "flag provided but not defined: -port\n" + kUsage},
      {"option names are case sensitive",
       {"-Standalone"},
       false,
       2,
       "flag provided but not defined: -Standalone\n" + kUsage},
      {"bad value",
       {"-standalone=yes"},
       false,
       2,
       "invalid boolean value \"yes\" for -standalone: parse error\n" + kUsage},
      {"empty value",
       {"-standalone="},
       false,
       2,
       "invalid boolean value \"\" for -standalone: parse error\n" + kUsage},
      {"value is quoted with escapes",
       {"-standalone=a\"b\\c\td\x01\x7f\xff\xc3\xa9\xc2\xa0\xf0\x9f\x98\x80\xe2\x80\x8b"},
       false,
       2,
       "invalid boolean value \"a\\\"b\\\\c\\td\\x01\\x7f\\xff\xc3\xa9\\u00a0\xf0\x9f\x98\x80"
       "\\u200b\" for -standalone: parse error\n" +
           kUsage},
      {"dash equals", {"-=x"}, false, 2, "bad flag syntax: -=x\n" + kUsage},
      {"two dashes equals", {"--=1"}, false, 2, "bad flag syntax: --=1\n" + kUsage},
      {"three dashes", {"---standalone"}, false, 2, "bad flag syntax: ---standalone\n" + kUsage},
      {"error ends parsing",
       {"-x", "-h"},
       false,
       2,
       "flag provided but not defined: -x\n" + kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Options are read from index 1 on, so without this entry the first argument of each row would
    // be skipped.
    std::vector<std::string> args{"./gpx_tarnvik"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CommandLine got = ParseCommandLine(args);
    // Once the process has to end, the option's value no longer matters, so the `standalone`
    // column of a row with a status is not compared.
    if (!c.status) {
      EXPECT_EQ(got.standalone, c.standalone);
    }
    EXPECT_EQ(got.exitStatus, c.status);
    EXPECT_EQ(got.message, c.message);
  }
}

// The program is printed as it was given, directories included, not cut down to its last part.
TEST(ParseCommandLine, UsageNamesTheProgramAsStarted) {
  const std::vector<std::string> args{"/var/lib/grafana/plugins/x/gpx_tarnvik_linux_amd64", "-h"};
  EXPECT_EQ(ParseCommandLine(args).message,
            "Usage of /var/lib/grafana/plugins/x/gpx_tarnvik_linux_amd64:\n"
            "  -standalone\n    \tshould this run standalone\n");
  // A process started with an empty argument vector still gets a usage text.
  EXPECT_EQ(ParseCommandLine({}).standalone, false);
  // An empty name simply leaves nothing between "of " and the colon.
  EXPECT_EQ(UsageText(""), "Usage of :\n  -standalone\n    \tshould this run standalone\n");
}

}  // namespace
}  // namespace tarnvik::serve

/*
 * Checks the host log's text formats and its writing to a descriptor. The formatting tests pin the
 * time zone with ZoneGuard and pass the fixed instant kWhen, so whole strings can be compared. The
 * logger tests write real records into a CaptureFile and read them back as lines; those carry the
 * current time, so only the parts around the timestamp are checked.
 */
#include "host/serve/host_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace tarnvik::serve {
namespace {

using std::chrono::system_clock;

// Sets the process time zone for one test; POSIX TZ strings need no zone database.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The old value is copied because setenv may invalidate the pointer getenv returned. hadOld_
    // tells an unset TZ from an empty one, so the destructor can restore either state.
    if (const char* old = std::getenv("TZ")) old_ = old, hadOld_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (hadOld_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  bool hadOld_ = false;
};

// 2024-03-05T06:07:09.120530Z
const system_clock::time_point kWhen =
    system_clock::time_point(std::chrono::microseconds(1709618829120530LL));

TEST(HostLogTest, TimestampIsLocalTimeWithMicrosecondsAndOffset) {
  struct Case {
    const char* tz;
    system_clock::time_point when;
    const char* want;
  };
  // POSIX TZ offsets count westward, the reverse of the printed sign: "XYZ-8" is eight hours east
  // and prints +08:00, while "XYZ+5:30" turns 06:07 into 00:37 with -05:30.
  const Case cases[] = {
      {"UTC0", kWhen, "2024-03-05T06:07:09.120530Z"},
      {"XYZ-8", kWhen, "2024-03-05T14:07:09.120530+08:00"},
      {"XYZ+5:30", kWhen, "2024-03-05T00:37:09.120530-05:30"},
      // Whole seconds still show six digits.
      {"UTC0", system_clock::time_point(std::chrono::seconds(0)), "1970-01-01T00:00:00.000000Z"},
      // Before the epoch the fraction still counts forward from the second.
      {"UTC0", system_clock::time_point(std::chrono::microseconds(-1)),
       "1969-12-31T23:59:59.999999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    // Lives for one pass of the loop, so the previous zone is back before the next row sets its
    // own.
    ZoneGuard zone(c.tz);
    EXPECT_EQ(FormatTimestamp(c.when), c.want);
  }
}

TEST(HostLogTest, RecordMembersEscapingAndValues) {
  ZoneGuard zone("UTC0");
  // Shared by every expected record; it holds only while the zone is UTC0 and the instant is
  // kWhen.
  const std::string ts = "\"@timestamp\":\"2024-03-05T06:07:09.120530Z\"";
  struct Case {
    const char* name;
    LogLevel level;
    std::string message;
    std::vector<LogPair> pairs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"pairs follow the fixed members in key order",
       LogLevel::kError,
       "query failed",
       {{"refId", std::string("A")}, {"stack", std::string("s")}, {"error", std::string("e")}},
       R"({"@level":"error","@message":"query failed",)" + ts +
           R"(,"error":"e","refId":"A","stack":"s"})"},
      {"html-sensitive and line-separator characters are escaped",
       LogLevel::kInfo,
       "<b>&\xE2\x80\xA8\xE2\x80\xA9\"\\\n",
       {},
       R"({"@level":"info","@message":"\u003cb\u003e\u0026\u2028\u2029\"\\\n",)" + ts + "}"},
      {"each value kind",
       LogLevel::kDebug,
       "m",
       {{"s", std::string("x")},
        {"n", std::int64_t{-42}},
        {"b", true},
        {"z", std::monostate{}},
        {"l", std::vector<std::string>{"a", "<"}}},
       R"({"@level":"debug","@message":"m",)" + ts +
           R"(,"b":true,"l":["a","\u003c"],"n":-42,"s":"x","z":null})"},
      {"the later of two pairs with one key wins",
       LogLevel::kWarn,
       "m",
       {{"k", std::string("first")}, {"a", false}, {"k", std::string("second")}},
       R"({"@level":"warn","@message":"m",)" + ts + R"(,"a":false,"k":"second"})"},
      {"trace level name",
       LogLevel::kTrace,
       "",
       {},
       R"({"@level":"trace","@message":"",)" + ts + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The line end is added here because the rows leave it out. FormatRecord sorts its own copy of
    // the pairs, so the const row stays as written.
    EXPECT_EQ(FormatRecord(c.level, c.message, c.pairs, kWhen), c.want + "\n");
  }
}

// A temporary file standing in for standard error.
class CaptureFile {
 public:
  CaptureFile() : path_(dir_.file("stderr")) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  }
  ~CaptureFile() { ::close(fd_); }
  int fd() const { return fd_; }
  // Opens the file anew and reads from its start, leaving the logger's descriptor and its write
  // position alone. Log keeps no buffer of its own, so records are visible here as soon as it
  // returns.
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  // Declared before path_, which is built from it; members are initialised in declaration order.
  // The destructor body closes the descriptor before this member is destroyed.
  const tarnvik::testing::TempDir dir_{"host_log_test"};
  const std::string path_;
  int fd_ = -1;
};

TEST(HostLogTest, PluginLoggerDropsTraceSupervisionLoggerWritesIt) {
  CaptureFile file;
  HostLogger pluginLog(file.fd(), LogLevel::kDebug);
  HostLogger supervision(file.fd(), LogLevel::kTrace);
  pluginLog.Log(LogLevel::kTrace, "dropped", {});
  pluginLog.Log(LogLevel::kDebug, "plugin debug", {});
  supervision.Log(LogLevel::kTrace, "supervision trace", {{"count", std::int64_t{1}}});
  const auto lines = file.Lines();
  // Two lines from three calls show that the trace record was dropped. The assertion also stops
  // the test before lines[0] or lines[1] could be read out of range.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("@level":"debug","@message":"plugin debug")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("@level":"trace","@message":"supervision trace")"), std::string::npos);
  // The closing brace in the pattern shows that the pair is the record's last member.
  EXPECT_NE(lines[1].find(R"("count":1})"), std::string::npos);
}

TEST(HostLogTest, ConcurrentRecordsNeverShareALine) {
  CaptureFile file;
  // One logger for all threads, so its single mutex is what orders their writes.
  HostLogger log(file.fd(), LogLevel::kTrace);
  // Records longer than a pipe's atomic write size, from several threads at once.
  const std::string big(6000, 'x');
  constexpr int kThreads = 6;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        log.Log(LogLevel::kInfo, big, {{"thread", std::int64_t{t}}, {"i", std::int64_t{i}}});
      }
    });
  }
  // Every writer must be finished before the file is read, or the count of 6 * 100 = 600 lines
  // could fall short.
  for (auto& th : threads) th.join();
  const auto lines = file.Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  // Runs through the message's closing quote, so a record cut into anywhere in its 6000 characters
  // fails the comparison. What follows varies by time, thread and i, so only the final brace is
  // checked.
  const std::string head = R"({"@level":"info","@message":")" + big + "\"";
  for (const std::string& line : lines) {
    ASSERT_EQ(line.compare(0, head.size(), head), 0);
    ASSERT_EQ(line.back(), '}');
  }
}

}  // namespace
}  // namespace tarnvik::serve

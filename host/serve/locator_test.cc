#include "host/serve/locator.h"

#include <gtest/gtest.h>

#include <ctime>

#include "host/serve/standalone.h"

namespace tarnvik::serve {
namespace {

// 2024-03-05 04:07:09 in the machine's own time zone.
std::chrono::system_clock::time_point localMoment() {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 4;
  t.tm_min = 7;
  t.tm_sec = 9;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::milliseconds(870);
}

TEST(LocatorLine, IsTheHandshakeForTcp) {
  EXPECT_EQ(LocatorLine(":7000"), "1|2|tcp|:7000|grpc\n");
  // A line end read from the address file stays inside the address.
  EXPECT_EQ(LocatorLine("localhost:7000\n"), "1|2|tcp|localhost:7000\n|grpc\n");
}

TEST(DatedTexts, UseLocalTimeWithTwoDigitFields) {
  EXPECT_EQ(ReminderLine(":7000", localMoment()), "[2024-03-05 04:07:09] using address: :7000\n");
  EXPECT_EQ(DatedLine(localMoment(), "Killing process: 42"),
            "2024/03/05 04:07:09 Killing process: 42\n");
}

}  // namespace
}  // namespace tarnvik::serve

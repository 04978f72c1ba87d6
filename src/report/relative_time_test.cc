/*
 * Checks RelativeTime against a fixed present, mostly on both sides of the points where the unit
 * changes.
 */
#include "report/relative_time.h"

#include <gtest/gtest.h>

namespace report {
namespace {

TEST(RelativeTime, SecondsMinutesHoursDaysThenTheDate) {
  const Time now{1'700'000'000, 0};
  struct Case {
    int64_t offset;  // seconds before now; negative is the future
    std::string text;
  } cases[] = {
      {0, "just now"},     {4, "just now"},   {5, "5s ago"},     {59, "59s ago"},      {60, "1m ago"},
      {3599, "59m ago"},   {3600, "1h ago"},  {86399, "23h ago"}, {86400, "1d ago"}, {29 * 86400, "29d ago"},
      {-3, "in a moment"}, {-90, "in 1m"},    {-7200, "in 2h"},
  };
  // The offset is negated: -90 puts the time 90 s after `now`, which reads "in 1m". It is printed
  // to name a failing case.
  for (const auto& c : cases) EXPECT_EQ(RelativeTime(now.AddSeconds(-c.offset), now), c.text) << c.offset;
  EXPECT_EQ(RelativeTime(Time{1'600'000'000, 0}, now), "2020-09-13");  // beyond a month: the date
  EXPECT_EQ(RelativeTime(Time{}, now), "-");
}

}  // namespace
}  // namespace report

/*
 * Checks when a log line with a value range description is written, by feeding values to a
 * LogFilterRegistry and comparing its answer for each one.
 */
#include "audio/common/value_range_log_filter.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace nuvela {
namespace {

TEST(ValueRangeLogFilterTest, WritesFirstLineAndBoundaryCrossings) {
  // In the boundary case 6 and 10 share a range but 10 and 11 do not, so a boundary belongs to the
  // range below it. With boundary 0, the values -3, -1 and 0 likewise count as one range.
  struct Case {
    const char* site;
    std::set<int32_t> boundaries;
    std::vector<int32_t> values;
    std::vector<bool> written;
  } cases[] = {
      {"ranges", {5, 10, 20}, {3, 4, 7, 8, 25, 12},
       {true, false, true, false, true, true}},
      {"no ranges", {}, {1, 1, 2}, {true, false, true}},
      {"exactly on a boundary", {5, 10}, {5, 6, 10, 11, 4},
       {true, true, false, true, true}},
      {"negative figures", {0}, {-3, -1, 0, 1}, {true, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    // A new registry per case makes the first value a first line, which is written.
    LogFilterRegistry registry;
    for (size_t i = 0; i < c.values.size(); ++i) {
      SCOPED_TRACE(c.values[i]);
      EXPECT_EQ(c.written[i],
                registry.UpdateAndShouldPrint(
                    c.site, "",
                    {MakeValueRangeDescription(c.values[i], c.boundaries)}));
    }
  }
}

TEST(ValueRangeLogFilterTest, NewBoundarySetStartsAfresh) {
  LogFilterRegistry registry;
  EXPECT_TRUE(registry.UpdateAndShouldPrint(
      "s", "", {MakeValueRangeDescription(7, {5, 10})}));
  // 8 lies between 5 and 10 just as 7 does, so nothing is written.
  EXPECT_FALSE(registry.UpdateAndShouldPrint(
      "s", "", {MakeValueRangeDescription(8, {5, 10})}));
  // A set of another size resets the state: the next line is a first line.
  EXPECT_TRUE(registry.UpdateAndShouldPrint(
      "s", "", {MakeValueRangeDescription(8, {5, 10, 20})}));
}

}  // namespace
}  // namespace nuvela

#include "base/time/zone_offsets.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

constexpr char kZoneDirectory[] = "/usr/share/zoneinfo";

// Every zone file under the database's directory, by the name TZ takes.
void FindZones(const std::string& dir,
               const std::string& prefix,
               std::vector<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (!d)
    return;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name[0] == '.' || name == "posix" || name == "right")
      continue;
    const std::string path = dir + "/" + name;
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
      continue;
    if (S_ISDIR(info.st_mode)) {
      FindZones(path, prefix + name + "/", out);
    } else if (S_ISREG(info.st_mode) && name.find('.') == std::string::npos) {
      out->push_back(prefix + name);
    }
  }
  closedir(d);
}

class ZoneOffsetsTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* zone = getenv("TZ");
    had_zone_ = zone != nullptr;
    saved_zone_ = zone ? zone : "";
  }
  void TearDown() override {
    if (had_zone_)
      setenv("TZ", saved_zone_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  // Sets TZ (null: unset) for the C library and reads the same value.
  void Use(const char* zone) {
    if (zone)
      setenv("TZ", zone, 1);
    else
      unsetenv("TZ");
    tzset();
    zone_->Load(zone);
  }

  static long CLibraryOffset(int64_t t) {
    const time_t seconds = static_cast<time_t>(t);
    struct tm local = {};
    localtime_r(&seconds, &local);
    return local.tm_gmtoff;
  }

  // Compares the offsets over [from, from + days) every |step| seconds and
  // on both sides of each change the C library shows; returns the
  // mismatches (at most a few are reported).
  int Compare(int64_t from, int64_t days, int64_t step) {
    int mismatches = 0;
    long previous = CLibraryOffset(from);
    int64_t previous_t = from;
    for (int64_t t = from; t < from + days * 86400; t += step) {
      const long expected = CLibraryOffset(t);
      if (expected != previous) {
        // The change lies in (previous_t, t]: find it and check both sides.
        int64_t low = previous_t, high = t;
        while (high - low > 1) {
          const int64_t middle = low + (high - low) / 2;
          (CLibraryOffset(middle) == previous ? low : high) = middle;
        }
        for (int64_t s : {low, high}) {
          if (zone_->OffsetAt(s) != CLibraryOffset(s) && ++mismatches <= 3) {
            ADD_FAILURE() << "at " << s << ": " << zone_->OffsetAt(s)
                          << ", the C library " << CLibraryOffset(s);
          }
        }
      }
      if (zone_->OffsetAt(t) != expected && ++mismatches <= 3) {
        ADD_FAILURE() << "at " << t << ": " << zone_->OffsetAt(t)
                      << ", the C library " << expected;
      }
      previous = expected;
      previous_t = t;
    }
    return mismatches;
  }

  std::unique_ptr<ZoneOffsets> zone_ = std::make_unique<ZoneOffsets>();
  std::string saved_zone_;
  bool had_zone_ = false;
};

// Every zone of the database, from a year back to three years ahead (the
// table a forked child reads looks two ahead), against the C library.
TEST_F(ZoneOffsetsTest, EveryZoneFileAgreesWithTheCLibrary) {
  std::vector<std::string> zones;
  FindZones(kZoneDirectory, "", &zones);
  if (zones.size() < 100)
    GTEST_SKIP() << "no time-zone database in " << kZoneDirectory;
  const int64_t now = ::time(nullptr);
  int failed = 0;
  for (const std::string& zone : zones) {
    SCOPED_TRACE(zone);
    Use(zone.c_str());
    if (Compare(now - 366 * 86400, 4 * 366, 6 * 3600) > 0)
      ++failed;
  }
  EXPECT_EQ(0, failed) << "of " << zones.size() << " zones";
}

// TZ as the C library takes it beside the database's names: unset, empty,
// with a colon, a path, rules of every kind (Julian days with and without
// 29 February, months' weeks, times past midnight and negative, quoted
// names, southern summers across the new year), and what is no zone at
// all. (Daylight without a rule is left out: the C library then moves the
// transitions of its posixrules file by its own arithmetic, whose end of
// summer time lands hours from the rule's.)
TEST_F(ZoneOffsetsTest, TheValuesOfTzAgreeWithTheCLibrary) {
  const char* const kZones[] = {
      nullptr,
      "",
      ":Europe/London",
      "/usr/share/zoneinfo/Asia/Kathmandu",
      "UTC",
      "EST5EDT,M3.2.0,M11.1.0",
      "CET-1CEST,M3.5.0,M10.5.0/3",
      "AEST-10AEDT,M10.1.0,M4.1.0/3",
      "<+0545>-5:45",
      "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",
      "STD-5:45SUM-6:45,J60/12:00:00,J300/23:59:59",
      "STD3:30SUM2:30,J1/00:00:01,J365/23:59:59",
      "AAA3BBB,59/2,300/26",
      "NZST-12NZDT,M9.5.0,M4.1.0/3",
      "IST-2IDT,M3.4.4/26,M10.5.0",
      "WGT3WGST,M3.5.0/-2,M10.5.0/-1",
      "No/Such_Zone",
      "X",
      "abc",
  };
  const int64_t now = ::time(nullptr);
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone ? "\"" + std::string(zone) + "\"" : "unset");
    Use(zone);
    EXPECT_EQ(0, Compare(now - 366 * 86400, 4 * 366, 6 * 3600));
  }
}

// A rule's changes fall where POSIX puts them, checked against dates worked
// out by hand: the second Sunday of March 2027 is the 14th, the first of
// November the 7th; J60 is 1 March in every year, 59 is 29 February in a
// leap year.
TEST(ZoneOffsetsRuleTest, ChangesFallOnTheirDays) {
  struct Case {
    const char* rule;
    int64_t before_change;  // the last second of the old offset, UTC
    long before, after;
  };
  // 2027-03-14 02:00 EST = 07:00 UTC; 2027-11-07 02:00 EDT = 06:00 UTC.
  // 2028-03-01 00:00 at -5 = 05:00 UTC; 2028-02-29 (day 59) 00:00 = 05:00.
  const Case kCases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", 1805007600 - 1, -5 * 3600, -4 * 3600},
      {"EST5EDT,M3.2.0,M11.1.0", 1825567200 - 1, -4 * 3600, -5 * 3600},
      {"EST5EDT,J60/0,J300/0", 1835499600 - 1, -5 * 3600, -4 * 3600},
      {"EST5EDT,59/0,300/0", 1835413200 - 1, -5 * 3600, -4 * 3600},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rule);
    ZoneOffsets::Rule rule;
    ASSERT_TRUE(ZoneOffsets::ParseRule(c.rule, &rule));
    EXPECT_EQ(c.before, ZoneOffsets::RuleOffsetAt(rule, c.before_change));
    EXPECT_EQ(c.after, ZoneOffsets::RuleOffsetAt(rule, c.before_change + 1));
  }
}

}  // namespace
}  // namespace base

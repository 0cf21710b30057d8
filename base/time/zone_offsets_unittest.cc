#include "base/time/zone_offsets.h"

#include <dirent.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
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

// A zone file as RFC 8536 lays it out, written by the test: the 32-bit
// block, then for version 2 and later the 64-bit block and the footer.
struct ZoneFile {
  char version = '2';
  std::vector<int64_t> times;
  std::vector<uint8_t> indices;
  std::vector<std::pair<uint32_t, bool>> types;  // offset east, daylight
  std::string footer;                            // between the newlines

  static void Put32(std::string* out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      out->push_back(static_cast<char>(v >> shift));
  }
  void PutBlock(std::string* out, int width) const {
    out->append("TZif");
    out->push_back(version);
    out->append(15, '\0');
    for (uint32_t count : {0u, 0u, 0u, static_cast<uint32_t>(times.size()),
                           static_cast<uint32_t>(types.size()), 4u})
      Put32(out, count);
    for (int64_t t : times) {
      if (width == 8)
        Put32(out, static_cast<uint32_t>(static_cast<uint64_t>(t) >> 32));
      Put32(out, static_cast<uint32_t>(t));
    }
    for (uint8_t i : indices)
      out->push_back(static_cast<char>(i));
    for (const auto& type : types) {
      Put32(out, type.first);
      out->push_back(type.second ? 1 : 0);
      out->push_back(0);
    }
    out->append("ZZZ", 4);
  }
  std::string Bytes() const {
    std::string out;
    PutBlock(&out, 4);
    if (version != '\0') {
      PutBlock(&out, 8);
      out += "\n" + footer + "\n";
    }
    return out;
  }
};

// One hour east until 2001, two after, then central European rules.
ZoneFile GoodZone() {
  ZoneFile zone;
  zone.times = {-1000000000, 1000000000};
  zone.indices = {1, 0};
  zone.types = {{3600, false}, {7200, true}};
  zone.footer = "CET-1CEST,M3.5.0,M10.5.0/3";
  return zone;
}

// Before, between and after the transitions, in winter and in summer.
constexpr int64_t kSampleTimes[] = {-2000000000, -1000000000, 0,
                                    999999999,   1000000000,  1690000000,
                                    1700000000,  2000000000};

std::string ByteAt(std::string bytes, size_t at, char value) {
  bytes[at] = value;
  return bytes;
}

class ZoneOffsetsMalformedTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zone_offsets_unittest.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
    good_ = Write("good", GoodZone().Bytes());
  }
  void TearDown() override {
    for (const std::string& path : written_)
      unlink(path.c_str());
    rmdir(dir_.c_str());
  }

  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    written_.push_back(path);
    return path;
  }

  // The offsets the C library gives at |times| with TZ set to |tz|, from a
  // child of its own (whose zone state the test process never sees).
  static std::vector<long> CLibraryOffsets(const std::string& tz) {
    std::vector<long> offsets(std::size(kSampleTimes));
    int fds[2];
    if (pipe(fds) != 0)
      return {};
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("TZ", tz.c_str(), 1);
      tzset();
      for (size_t i = 0; i < offsets.size(); ++i) {
        const time_t t = static_cast<time_t>(kSampleTimes[i]);
        struct tm local = {};
        localtime_r(&t, &local);
        offsets[i] = local.tm_gmtoff;
      }
      const size_t bytes = offsets.size() * sizeof(long);
      _exit(write(fds[1], offsets.data(), bytes) ==
                    static_cast<ssize_t>(bytes)
                ? 0
                : 1);
    }
    close(fds[1]);
    const ssize_t n = read(fds[0], offsets.data(), offsets.size() * sizeof(long));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n != static_cast<ssize_t>(offsets.size() * sizeof(long)) ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return {};
    return offsets;
  }

  // The loaded zone's offsets at the sample times.
  std::vector<long> Offsets() const {
    std::vector<long> offsets;
    for (int64_t t : kSampleTimes)
      offsets.push_back(zone_->OffsetAt(t));
    return offsets;
  }

  std::string dir_;
  std::string good_;
  std::vector<std::string> written_;
  std::unique_ptr<ZoneOffsets> zone_ = std::make_unique<ZoneOffsets>();
};

enum class Outcome { kUtc, kLikeCLibrary };

// Zone files cut short, lying about their counts, out of order or out of
// range, and what is no zone file at all: each reads as UTC, never as part
// of the zone loaded before it; a file whose data stand but whose footer
// does not reads as the C library reads it.
TEST_F(ZoneOffsetsMalformedTest, BadZoneFilesHaveADefinedOutcome) {
  const ZoneFile good = GoodZone();
  const std::string bytes = good.Bytes();
  // Where each section of the good file ends.
  const size_t v1_header = 44;
  const size_t v1_data = v1_header + 2 * 4 + 2 + 2 * 6 + 4;
  const size_t v2_header = v1_data + 44;
  const size_t v2_data = v2_header + 2 * 8 + 2 + 2 * 6 + 4;
  ASSERT_EQ(v2_data + 2 + good.footer.size(), bytes.size());

  ZoneFile version1 = good;
  version1.version = '\0';
  ZoneFile version3 = good;
  version3.version = '3';
  ZoneFile bad_index = good;
  bad_index.indices[1] = 2;
  ZoneFile no_types = good;
  no_types.types.clear();
  no_types.indices.clear();
  no_types.times.clear();
  ZoneFile descending = good;
  std::swap(descending.times[0], descending.times[1]);
  ZoneFile repeated = good;
  repeated.times[1] = repeated.times[0];
  ZoneFile too_many_transitions = good;
  too_many_transitions.times.clear();
  too_many_transitions.indices.clear();
  for (int i = 0; i <= ZoneOffsets::kMaxTransitions; ++i) {
    too_many_transitions.times.push_back(i * int64_t{86400});
    too_many_transitions.indices.push_back(i % 2);
  }
  ZoneFile too_many_types = good;
  too_many_types.types.resize(ZoneOffsets::kMaxTypes + 1, {0, false});
  ZoneFile most_west = good;
  most_west.types[0].first = 0x80000000u;  // -2^31: RFC 8536 forbids it
  ZoneFile most_east = good;
  most_east.types[0].first = 0x7fffffffu;
  ZoneFile bad_footer = good;
  bad_footer.footer = "CET-1CEST,M13.5.0,M10.5.0/3";
  ZoneFile empty_footer = good;
  empty_footer.footer = "";
  // A count near 2^32: its data size must not wrap around.
  std::string huge_count = bytes;
  huge_count[v1_data + 32] = '\xff';
  huge_count[v1_data + 35] = '\xfd';
  std::string huge_v1_count = bytes;
  huge_v1_count[32] = '\x40';

  struct Case {
    const char* name;
    std::string bytes;
    Outcome outcome;
  };
  const Case kCases[] = {
      {"good", bytes, Outcome::kLikeCLibrary},
      {"version 1", version1.Bytes(), Outcome::kLikeCLibrary},
      {"version 3", version3.Bytes(), Outcome::kLikeCLibrary},
      {"empty", "", Outcome::kUtc},
      {"magic only", "TZif", Outcome::kUtc},
      {"not a zone file", std::string(200, 'x'), Outcome::kUtc},
      {"cut in the header", bytes.substr(0, v1_header - 1), Outcome::kUtc},
      {"cut after the header", bytes.substr(0, v1_header), Outcome::kUtc},
      {"cut in the 32-bit data", bytes.substr(0, v1_data - 1), Outcome::kUtc},
      {"cut after the 32-bit data", bytes.substr(0, v1_data), Outcome::kUtc},
      {"cut in the second header", bytes.substr(0, v2_header - 1),
       Outcome::kUtc},
      {"cut after the second header", bytes.substr(0, v2_header),
       Outcome::kUtc},
      {"cut in the 64-bit data", bytes.substr(0, v2_data - 1), Outcome::kUtc},
      {"second magic wrong", ByteAt(bytes, v1_data, 'X'), Outcome::kUtc},
      {"transition count beyond the file", ByteAt(bytes, v1_data + 35, 3),
       Outcome::kUtc},
      {"type count beyond the file", ByteAt(bytes, v1_data + 39, 9),
       Outcome::kUtc},
      {"character count beyond the file", ByteAt(bytes, v1_data + 43, 99),
       Outcome::kUtc},
      {"leap count beyond the file", ByteAt(bytes, v1_data + 31, 9),
       Outcome::kUtc},
      {"count near 2^32", huge_count, Outcome::kUtc},
      {"32-bit count beyond the file", huge_v1_count, Outcome::kUtc},
      {"type index out of range", bad_index.Bytes(), Outcome::kUtc},
      {"no types", no_types.Bytes(), Outcome::kUtc},
      {"transitions descending", descending.Bytes(), Outcome::kUtc},
      {"transitions repeated", repeated.Bytes(), Outcome::kUtc},
      {"more transitions than kept", too_many_transitions.Bytes(),
       Outcome::kUtc},
      {"more types than kept", too_many_types.Bytes(), Outcome::kUtc},
      {"offset -2^31", most_west.Bytes(), Outcome::kUtc},
      {"offset 2^31 - 1", most_east.Bytes(), Outcome::kLikeCLibrary},
      {"cut after the 64-bit data", bytes.substr(0, v2_data), Outcome::kUtc},
      {"footer without its newline", bytes.substr(0, bytes.size() - 1),
       Outcome::kLikeCLibrary},
      {"footer not a rule", bad_footer.Bytes(), Outcome::kLikeCLibrary},
      {"footer empty", empty_footer.Bytes(), Outcome::kLikeCLibrary},
      {"larger than any zone file",
       bytes + std::string(ZoneOffsets::kMaxFileSize, '\n'), Outcome::kUtc},
  };
  int index = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("case" + std::to_string(index++), c.bytes);
    // A zone of its own first: nothing of it may outlive the next Load.
    zone_->Load(good_.c_str());
    ASSERT_EQ(7200, zone_->OffsetAt(1690000000));
    zone_->Load(path.c_str());
    if (c.outcome == Outcome::kUtc) {
      EXPECT_EQ(std::vector<long>(std::size(kSampleTimes), 0), Offsets());
    } else {
      EXPECT_EQ(CLibraryOffsets(path), Offsets());
    }
    // The extremes of time give some offset the file names, or UTC.
    for (int64_t t : {INT64_MIN, INT64_MAX}) {
      const long offset = zone_->OffsetAt(t);
      EXPECT_TRUE(offset == 0 || offset == 3600 || offset == 7200 ||
                  offset == 0x7fffffff)
          << offset << " at " << t;
    }
  }
}

// What TZ may name beside a file: a directory, a device, a pipe that no one
// writes to (whose open would wait for a writer). Each is UTC, at once.
TEST_F(ZoneOffsetsMalformedTest, PathsThatAreNoFileAreUtc) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  written_.push_back(fifo);
  for (const std::string& path : {dir_, std::string("/dev/zero"),
                                  std::string("/dev/null"), fifo}) {
    SCOPED_TRACE(path);
    // In a child that a stuck open cannot keep: it has ten seconds.
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(10);
      zone_->Load(good_.c_str());
      zone_->Load(path.c_str());
      _exit(zone_->OffsetAt(1690000000) == 0 && zone_->OffsetAt(0) == 0 ? 0
                                                                        : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status));
  }
}

// Rules with fields out of range, cut short or with numbers too long for
// any type. Where the C library reads a rule its result is compared, from
// 1970 on (before it, it places even sound rules' changes otherwise); a
// change out of its range leaves standard time alone, where the C library
// reads some change no rule names.
TEST_F(ZoneOffsetsMalformedTest, BadRulesHaveADefinedOutcome) {
  const char* const kLikeCLibrary[] = {
      "CET-1CEST,M3.5.0,M10.5.0/167",
      "CET-1CEST,M3.5.0/-167,M10.5.0",
      "CET-1CEST,M3.5.0/99999999999999999999,M10.5.0",
      "CET-1CEST,M99999999999999999999.5.0,M10.5.0/3",
      "CET-1CEST,J99999999999999999999,J300",
      "CET-1CEST,J0,J300",
      "CET-1CEST,J366,J300",
      "CET-25CEST,M3.5.0,M10.5.0/3",
      "CET-1:60CEST,M3.5.0,M10.5.0/3",
      "CET-99999999999999999999CEST,M3.5.0,M10.5.0/3",
      "CET-1CEST,M3.5.0,",
      "CET-1CEST,",
      "CET-1CEST,M3.5.0",
      "CE-1",
      "<CET-1",
      "CET",
      "CET-",
      "CET+",
  };
  const char* const kStandardOnly[] = {
      "CET-1CEST,M0.5.0,M10.5.0/3", "CET-1CEST,M13.5.0,M10.5.0/3",
      "CET-1CEST,M3.0.0,M10.5.0/3", "CET-1CEST,M3.6.0,M10.5.0/3",
      "CET-1CEST,M3.5.7,M10.5.0/3", "CET-1CEST,366,300",
      "CET-1CEST,M3.5.0,M10.5",
  };
  const size_t kFrom1970 = 2;
  ASSERT_EQ(0, kSampleTimes[kFrom1970]);
  for (const char* rule : kLikeCLibrary) {
    SCOPED_TRACE(rule);
    zone_->Load(good_.c_str());
    zone_->Load(rule);
    std::vector<long> expected = CLibraryOffsets(rule);
    ASSERT_EQ(std::size(kSampleTimes), expected.size());
    std::vector<long> actual = Offsets();
    expected.erase(expected.begin(), expected.begin() + kFrom1970);
    actual.erase(actual.begin(), actual.begin() + kFrom1970);
    EXPECT_EQ(expected, actual);
  }
  for (const char* rule : kStandardOnly) {
    SCOPED_TRACE(rule);
    zone_->Load(good_.c_str());
    zone_->Load(rule);
    EXPECT_EQ(std::vector<long>(std::size(kSampleTimes), 3600), Offsets());
  }
}

// At the ends of time a rule's changes fall before the least or after the
// greatest second: the calendar repeats every 400 years (146097 days, whole
// weeks), so the offset there is the one 400 years on or back, with
// nothing overflowing on the way.
TEST(ZoneOffsetsRuleTest, TheEndsOfTimeRepeatTheCalendar) {
  constexpr int64_t k400Years = int64_t{146097} * 86400;
  const char* const kRules[] = {
      "STD-1DST,J1/0,J30/0",        "STD-1DST,J25/0,J30/0",
      "STD3DST,M12.5.0/24,M1.1.0",  "STD3DST,M1.1.0/-167,M12.5.6/167",
      "STD-1DST,365/0,0/0",         "STD-14DST-13,M1.1.0,M12.5.0",
  };
  for (const char* text : kRules) {
    SCOPED_TRACE(text);
    ZoneOffsets::Rule rule;
    ASSERT_TRUE(ZoneOffsets::ParseRule(text, &rule));
    ASSERT_TRUE(rule.has_daylight);
    for (int64_t t : {INT64_MIN, INT64_MIN + 1, INT64_MAX - 1, INT64_MAX}) {
      // The same moment of the 400-year cycle, near the epoch.
      int64_t near = t % k400Years;
      EXPECT_EQ(ZoneOffsets::RuleOffsetAt(rule, near),
                ZoneOffsets::RuleOffsetAt(rule, t))
          << "at " << t;
    }
  }
}

}  // namespace
}  // namespace base

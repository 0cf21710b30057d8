/*
 * Fills a stat record by hand, without touching a file; the access, modification and change times
 * all differ, so an accessor reading the wrong one fails.
 */
#include "platform/sys/stat.h"

#include <gtest/gtest.h>

namespace {

TEST(StatTest, TimesComeFromTheRecordAndBirthIsNotRecorded) {
  struct stat info = {};
  info.st_atim = {100, 1};
  info.st_mtim = {200, 999999999};
  info.st_ctim = {300, 3};
  EXPECT_EQ(stat_atimespec(&info).tv_sec, 100);
  EXPECT_EQ(stat_atimespec(&info).tv_nsec, 1);
  EXPECT_EQ(stat_mtimespec(&info).tv_sec, 200);
  EXPECT_EQ(stat_mtimespec(&info).tv_nsec, 999999999);
  EXPECT_EQ(stat_birthtimespec(&info).tv_sec, 0);
  EXPECT_EQ(stat_birthtimespec(&info).tv_nsec, 0);
}

}  // namespace

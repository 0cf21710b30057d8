#include "platform/foundation/ns_user_defaults.h"

#include <stdlib.h>

#include <set>
#include <string>

#include "gtest/gtest.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/ns_path_utilities.h"
#include "platform/foundation/ns_uuid.h"

namespace {

class NSUserDefaultsTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/defaults_test.XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    root_ = pattern;
    ASSERT_TRUE(NuvelaSetSandboxRoot(root_.c_str()));
  }
  void TearDown() override {
    NuvelaSetSandboxRoot(nullptr);
    std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(0, system(command.c_str()));
  }
  std::string root_;
};

TEST_F(NSUserDefaultsTest, ValuesSurviveANewObject) {
  {
    NSUserDefaults defaults("suite.a");
    EXPECT_FALSE(defaults.stringForKey("k").has_value());
    EXPECT_TRUE(defaults.setString("k", "v1"));
    EXPECT_TRUE(defaults.setString("other", ""));
    EXPECT_TRUE(defaults.setString("k", "v2"));
  }
  NSUserDefaults again("suite.a");
  EXPECT_EQ("v2", again.stringForKey("k"));
  EXPECT_EQ("", again.stringForKey("other"));
  NSUserDefaults elsewhere("suite.b");
  EXPECT_FALSE(elsewhere.stringForKey("k").has_value());
}

TEST_F(NSUserDefaultsTest, UnstorableTextsAreRefused) {
  NSUserDefaults defaults("suite.c");
  const char* bad[] = {"tab\there", "line\nfeed"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(defaults.setString(text, "v"));
    EXPECT_FALSE(defaults.setString("k", text));
  }
  EXPECT_FALSE(defaults.stringForKey("k").has_value());
}

TEST_F(NSUserDefaultsTest, SuiteNamesCannotLeaveTheDirectory) {
  NSUserDefaults defaults("../escape");
  EXPECT_FALSE(defaults.setString("k", "v"));  // not written anywhere
  EXPECT_EQ("v", defaults.stringForKey("k"));  // kept by the object
  NSUserDefaults other("../escape");
  EXPECT_FALSE(other.stringForKey("k").has_value());
}

TEST(NSUUIDTest, RandomVersion4Texts) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string text = NSUUIDString();
    ASSERT_EQ(36u, text.size());
    for (size_t at : {8u, 13u, 18u, 23u})
      EXPECT_EQ('-', text[at]);
    EXPECT_EQ('4', text[14]);
    EXPECT_NE(std::string::npos, std::string("89AB").find(text[19]));
    EXPECT_EQ(std::string::npos, text.find_first_not_of("0123456789ABCDEF-"));
    seen.insert(text);
  }
  EXPECT_EQ(100u, seen.size());
}

TEST(NSBundleTest, SetValuesAndTheDefaultName) {
  EXPECT_FALSE(NSBundleMainInfoString("CFBundleName").empty());
  EXPECT_EQ("", NSBundleMainInfoString("NoSuchKey"));
  NuvelaSetMainBundleInfo("CFBundleName", "App");
  EXPECT_EQ("App", NSBundleMainInfoString("CFBundleName"));
  NuvelaSetMainBundleInfo("CFBundleName", nullptr);
  EXPECT_EQ("", NSBundleMainInfoString("CFBundleName"));
  EXPECT_EQ("", NSBundleMainInfoString(nullptr));
}

}  // namespace

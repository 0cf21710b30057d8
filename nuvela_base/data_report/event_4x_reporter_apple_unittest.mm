#import "nuvela_base/data_report/event_4x_reporter_apple.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/logging.h"
#include "base/test/new_process_check.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/data_report/test/live_event_channel.h"
#include "nuvela_base/http/test/test_http_server.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/uikit/ui_device.h"

// The Objective-C runtime's class tables (filled while libraries load) and
// the caches GNUstep's NSLog makes on first use live until the process ends,
// held where the leak checker cannot see them; nothing else is excused.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:objc_malloc\nleak:class_copyMethodList\nleak:NSLogv\n";
}

// GNUstep is built without frame pointers: only the slow unwinder sees the
// NSLogv frame that the suppression above names.
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

// The Objective-C runtime and GNUstep take their own locks in either order
// while classes initialise (recursive locks, one thread); the report names
// only their frames.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:libobjc.so\ndeadlock:libgnustep-base.so\n";
}

namespace nuvela {
namespace {

test::PrivateHome g_home;

std::string Inflate(const std::string& raw) {
  z_stream stream = {};
  if (inflateInit2(&stream, -15) != Z_OK)
    return std::string();
  std::string out(1 << 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  stream.avail_in = static_cast<uInt>(raw.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return result == Z_STREAM_END ? out : std::string();
}

// The single dictionary of a delivered envelope's "data" list.
base::Value DataOf(const std::string& body) {
  const std::string packet = Inflate(body);
  std::optional<base::Value> envelope =
      base::ParseJson(packet.data(), packet.size(), 0, base::kJsonMaxDepth);
  if (!envelope || envelope->type() != base::Value::Type::DICTIONARY)
    return base::Value();
  const base::Value* data = envelope->FindKey("data");
  if (!data || data->type() != base::Value::Type::LIST ||
      data->GetList().size() != 1)
    return base::Value();
  return data->GetList()[0].Clone();
}

std::string StringOf(const base::Value& dict, const char* key) {
  const std::string* value = dict.FindStringKey(key);
  return value ? *value : "<missing>";
}

// Points the live event channel at a loopback server that accepts every
// packet and asks for a 30 s report duration.
class Event4XReporterAppleTest : public testing::Test {
 protected:
  void SetUp() override {
    pool_ = [[NSAutoreleasePool alloc] init];
    server_.SetHandler([this](const test::RecordedRequest& request) {
      std::lock_guard<std::mutex> hold(mutex_);
      bodies_.push_back(request.body);
      test::TestReply reply;
      reply.body = R"({"bytes_errinfo":"success","uint32_report_duration":30})";
      return reply;
    });
    ASSERT_TRUE(server_.Start());
    watch_.reset(new test::LiveEventChannelWatch(server_.Url("/event")));
    ASSERT_TRUE(watch_->IsLiveChannel());
  }
  void TearDown() override { [pool_ release]; }

  // Waits (without a time limit of its own: ctest's applies) for |count|
  // delivered bodies.
  std::vector<std::string> WaitForBodies(size_t count) {
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (bodies_.size() >= count)
          return bodies_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  NSAutoreleasePool* pool_ = nil;
  test::TestHttpServer server_;
  std::unique_ptr<test::LiveEventChannelWatch> watch_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
};

// The live channel registry is one per process, and the last reporter of a
// run leaves a channel to the real endpoint registered: each run of this
// test starts a new process.
TEST_F(Event4XReporterAppleTest, FieldsDeviceFactsCoolDownAndTheClearEvent) {
  base::test::ExpectPassesInNewProcess([this] {
    NuvelaSetMainBundleInfo("CFBundleDisplayName", "Reporter");
    NuvelaSetMainBundleInfo("CFBundleIdentifier", "com.example.reporter");
    NuvelaSetMainBundleInfo("CFBundleShortVersionString", "2.1");

    VoxCore_Event4XReporterApple* reporter =
        [[VoxCore_Event4XReporterApple alloc] initWithParams:11
                                                   module_id:22
                                                  stream_url:@"rtmp://h/live/abc.flv?k=v"
                                          report_device_info:YES
                                                   data_type:3];
    EXPECT_EQ(10000u, [reporter getColdDownTime]);
    [reporter setCommonStringValue:@"bytes_bizid" value:@"7000"];
    [reporter setCommonIntValue:@"uint64_extra" value:5];
    // Overrides the common value.
    [reporter setEventIntValue:@"uint64_extra" value:6];
    [reporter setEventStringValue:@"str_event" value:@"first"];
    // Nil keys and values are ignored.
    [reporter setCommonIntValue:nil value:1];
    [reporter setCommonStringValue:@"str_nil" value:nil];
    [reporter setEventStringValue:nil value:@"x"];
    [reporter setEventStringValue:@"str_nil_event" value:nil];
    [reporter sendReport];
    [reporter sendReport];
    [reporter reportDau:7 code:-5 info:nil];
    [reporter release];

    const std::vector<std::string> bodies = WaitForBodies(3);
    ASSERT_EQ(3u, bodies.size());
    std::vector<base::Value> data;
    for (const std::string& body : bodies) {
      data.push_back(DataOf(body));
      ASSERT_TRUE(data.back().type() == base::Value::Type::DICTIONARY);
    }
    for (size_t i = 0; i < data.size(); ++i) {
      SCOPED_TRACE(i);
      const base::Value& fields = data[i];
      EXPECT_EQ("7000", StringOf(fields, "bytes_bizid"));
      EXPECT_EQ("abc", StringOf(fields, "bytes_stream_id"));
      EXPECT_EQ(11, fields.FindIntKey("uint32_command").value_or(-1));
      EXPECT_EQ(22, fields.FindIntKey("uint32_module_id").value_or(-1));
      EXPECT_EQ(3, fields.FindIntKey("uint32_data_type").value_or(-1));
      EXPECT_EQ(nullptr, fields.FindKeyConst("str_stream_url"));
      EXPECT_EQ(nullptr, fields.FindKeyConst("str_nil"));
      EXPECT_EQ(nullptr, fields.FindKeyConst("str_nil_event"));
      // Device facts as the platform layer reports them.
      EXPECT_EQ(UIDeviceSystemVersion(), StringOf(fields, "sys_version"));
      EXPECT_EQ("Reporter:com.example.reporter", StringOf(fields, "app_name"));
      EXPECT_EQ("2.1", StringOf(fields, "app_version"));
      EXPECT_EQ(36u, StringOf(fields, "dev_id").size());
      EXPECT_EQ(StringOf(fields, "dev_id"), StringOf(fields, "dev_uuid"));
      EXPECT_FALSE(StringOf(fields, "dev_type").empty());
      EXPECT_EQ("1", StringOf(fields, "sdk_id"));
    }
    // Each report is its own request, sent at once: the server may see them in
    // any order, so tell them apart by their fields.
    std::sort(data.begin(), data.end(),
              [](const base::Value& a, const base::Value& b) {
                auto rank = [](const base::Value& v) {
                  return v.FindKeyConst("event_id")    ? 2
                         : v.FindKeyConst("str_event") ? 0
                                                       : 1;
                };
                return rank(a) < rank(b);
              });
    EXPECT_EQ("first", StringOf(data[0], "str_event"));
    EXPECT_EQ(6, data[0].FindIntKey("uint64_extra").value_or(-1));
    EXPECT_EQ(nullptr, data[1].FindKeyConst("str_event"));
    EXPECT_EQ(5, data[1].FindIntKey("uint64_extra").value_or(-1));
    EXPECT_EQ(nullptr, data[1].FindKeyConst("event_id"));
    EXPECT_EQ("7", StringOf(data[2], "event_id"));
    EXPECT_EQ("-5", StringOf(data[2], "err_code"));
    EXPECT_EQ("", StringOf(data[2], "err_info"));
    EXPECT_EQ(nullptr, data[2].FindKeyConst("str_event"));

    // The verdict's report duration (seconds) becomes the cool-down.
    VoxCore_Event4XReporterApple* later =
        [[VoxCore_Event4XReporterApple alloc] initWithParams:1
                                                   module_id:1
                                                  stream_url:nil
                                          report_device_info:NO
                                                   data_type:0];
    while ([later getColdDownTime] != 30000u)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    [later sendReport];
    [later release];
    const std::vector<std::string> all = WaitForBodies(4);
    const base::Value plain = DataOf(all[3]);
    ASSERT_TRUE(plain.type() == base::Value::Type::DICTIONARY);
    EXPECT_EQ("", StringOf(plain, "str_stream_url"));
    EXPECT_EQ("", StringOf(plain, "bytes_stream_id"));
    EXPECT_EQ(nullptr, plain.FindKeyConst("sys_version"));

    // The clear event stops the channel 10 s later; reporters then get a
    // fresh one, with the default cool-down.
    const std::chrono::milliseconds release = watch_->ClearAndWaitForRelease();
    EXPECT_GE(release.count(), 9900);
    VoxCore_Event4XReporterApple* fresh =
        [[VoxCore_Event4XReporterApple alloc] initWithParams:1
                                                   module_id:1
                                                  stream_url:@"a/b"
                                          report_device_info:NO
                                                   data_type:0];
    EXPECT_EQ(10000u, [fresh getColdDownTime]);
    [fresh release];
  });
}

// GNUstep's NSLog and the platform layer's share a name; base logging must
// still reach its own, and GNUstep's must keep working.
TEST(FoundationLinkTest, BaseLoggingAndGnustepLogBothReachStderr) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  base::BaseLoggingSettings settings;
  settings.logging_dest = base::LOG_TO_SYSTEM_LOG;
  ASSERT_TRUE(base::InitBaseLogging(settings));
  testing::internal::CaptureStderr();
  LOG(ERROR) << "through base logging " << 42;
  NSLog(@"through GNUstep %d", 7);
  const std::string captured = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, captured.find("through base logging 42\n"))
      << captured;
  EXPECT_NE(std::string::npos, captured.find("through GNUstep 7")) << captured;
  [pool release];
}

}  // namespace
}  // namespace nuvela

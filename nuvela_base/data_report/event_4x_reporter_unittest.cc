/*
 * Checks the report builders, the channel registry and the per-object field store by their
 * results: parsed stream ids, token layout, field dictionaries and the exact envelope text. The
 * builder tests call free functions and need no channel. The registry test works on process-wide
 * state: it fetches channels by type, raises the clear event and compares the handles from before
 * and after. The field-store test takes two packets in a row from one object and reads them back
 * through DataOf, so it checks the written text.
 */
#include "nuvela_base/data_report/event_4x_reporter.h"

#include <ctype.h>
#include <stdlib.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/files/scoped_temp_dir.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/notification_center.h"
#include "nuvela_base/core/test/private_home.h"
#include "nuvela_base/core/test/run_and_wait.h"
#include "nuvela_base/environment/live_env_config.h"

namespace nuvela {
namespace {

test::PrivateHome g_home;

// The escape in "a/b%2Fc" is decoded before the last slash is looked for, hence "c". In
// "name%2Bx+y.m3u8" the escape gives a real plus while the bare plus becomes a space. A repeated
// streamname takes its last value, so "a" then "b.c" gives "b" once the extension is cut.
TEST(EventPacketTest, StreamIds) {
  const struct {
    const char* url;
    const char* id;
  } cases[] = {
      {"a/live/abc.flv?k=v", "abc"},
      {"a/live/?streamname=xyz.m3u8", "xyz"},
      {"abc", "abc"},
      {"a/b%2Fc", "c"},
      {"rtmp://h/live/s1.flv", "s1"},
      {"http://h/live/name%2Bx+y.m3u8", "name+x y"},
      {"a/live/?", ""},
      {"a/live/?other=1", ""},
      {"a/live/?streamname=a&streamname=b.c", "b"},
      {"h/p/%zzq", "q"},   // a bad escape drops three characters
      {"h/p/id%4", "id4"},  // a '%' near the end is dropped
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.id, ParseStreamId(c.url));
  }
}

TEST(EventPacketTest, RoomUrlsGiveAppRoomAndUser) {
  const std::string prefix =
      LiveEnvConfig::GetInstance()->GetLiveEndpoints().stream_url_prefix;
  // A room URL is recognised by this prefix, so without one there is nothing to build the cases
  // from.
  if (prefix.empty())
    GTEST_SKIP() << "no room-URL prefix in this environment";
  EXPECT_EQ("1_2_u",
            ParseStreamId(prefix + "?sdkappid=1&roomid=2&userid=u"));
  // The last sdkappid wins, and the missing roomid and userid leave empty parts with both
  // underscores kept.
  EXPECT_EQ("1__", ParseStreamId(prefix + "?sdkappid=9&sdkappid=1"));
}

TEST(EventPacketTest, TokensHaveTheVersion4Layout) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string token = MakeReportToken();
    ASSERT_EQ(36u, token.size());
    for (size_t j = 0; j < token.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        ASSERT_EQ('-', token[j]) << token;
      } else {
        ASSERT_TRUE(isxdigit(static_cast<unsigned char>(token[j])) &&
                    !isupper(static_cast<unsigned char>(token[j])))
            << token;
      }
    }
    // In the 8-4-4-4-12 layout, index 14 is the version digit and index 19 the variant digit,
    // which must be one of 8, 9, a or b.
    EXPECT_EQ('4', token[14]);
    EXPECT_NE(std::string::npos, std::string("89ab").find(token[19]));
    seen.insert(token);
  }
  EXPECT_EQ(500u, seen.size());
}

TEST(EventPacketTest, CommonFieldsWithAndWithoutDeviceFacts) {
  const std::string url = "rtmp://h/live/abc.flv";
  base::Value plain = BuildEventCommonFields(3, 7, url, false, 5);
  ASSERT_NE(nullptr, plain.FindStringKey("str_stream_url"));
  EXPECT_EQ(url, *plain.FindStringKey("str_stream_url"));
  EXPECT_EQ("abc", *plain.FindStringKey("bytes_stream_id"));
  EXPECT_EQ("13.6.0.243", *plain.FindStringKey("bytes_version"));
  EXPECT_EQ("5000", *plain.FindStringKey("bytes_bizid"));
  EXPECT_EQ(36u, plain.FindStringKey("bytes_token")->size());
  for (const char* key : {"dev_type", "net_type", "dev_id", "dev_uuid",
                          "app_name", "app_version", "sys_version", "sdk_id"})
    EXPECT_EQ(nullptr, plain.FindKey(key)) << key;

  base::Value device = BuildEventCommonFields(3, 7, url, true, 5);
  // Asking for device facts changes the set both ways: the eight device fields appear and the full
  // stream URL is left out.
  EXPECT_EQ(nullptr, device.FindKey("str_stream_url"));
  for (const char* key : {"dev_type", "net_type", "dev_id", "dev_uuid",
                          "app_name", "app_version", "sys_version", "sdk_id"})
    EXPECT_NE(nullptr, device.FindStringKey(key)) << key;
  EXPECT_EQ(*device.FindStringKey("dev_id"), *device.FindStringKey("dev_uuid"));
  EXPECT_EQ("1", *device.FindStringKey("sdk_id"));
}

// The text is compared whole, so key order and spacing count. The stream id is derived from the
// URL, and a negative module id is written as it stands.
TEST(EventPacketTest, EnvelopeIsSortedCompactJson) {
  base::Value fields(base::Value::Type::DICTIONARY);
  fields.SetIntKey("k", 1);
  EXPECT_EQ(
      R"({"app_id":0,"command":12,"data":[{"k":1}],"module_id":-3,)"
      R"("stream_id":"abc"})",
      BuildEventPacket(12, -3, "x/abc.flv", fields));
}

TEST(EventChannelRegistryTest, TypesShareChannelsAndClearEmptiesTheRegistry) {
  std::shared_ptr<EventReportChannel> live = GetEventReportChannel(1);
  ASSERT_TRUE(live);
  EXPECT_EQ(live, GetEventReportChannel(2));
  EXPECT_EQ(nullptr, GetEventReportChannel(3));
  EXPECT_EQ(nullptr, GetEventReportChannel(-1));
  std::shared_ptr<EventReportChannel> mova = GetEventReportChannel(0);
  ASSERT_TRUE(mova);
  EXPECT_EQ(mova, GetEventReportChannel(0));
  EXPECT_EQ(10000u, live->GetReportDuration());
  auto registry = EventReportChannelRegistry::GetInstance();
  // The bound is loose because the registry is keyed by URL: types 0 and 1 share one entry if
  // their URLs are equal.
  EXPECT_LE(1u, registry->size());

  // The clear observer is registered on "nuvela_main".
  test::RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
  NotificationCenter::NotifyObservers(0, 8, "", 0);
  EXPECT_EQ(0u, registry->size());
  std::shared_ptr<EventReportChannel> fresh = GetEventReportChannel(2);
  // The old handle is still held here, so the new channel cannot reuse its address and the
  // comparison is meaningful.
  EXPECT_NE(live, fresh);
  EXPECT_EQ(live->key(), fresh->key());
  // A handle kept by a caller still works.
  live->SendPacket("x", 1, true, false);
}

}  // namespace
}  // namespace nuvela

namespace nuvela {
namespace {

// The single dictionary of an envelope's "data" list.
base::Value DataOf(const std::string& packet) {
  // Each mismatch returns a default Value, which is not a dictionary, so callers assert the type
  // before they look up fields. The result is cloned because the parsed envelope dies with this
  // call.
  std::optional<base::Value> envelope =
      base::ParseJson(packet.data(), packet.size(), 0, base::kJsonMaxDepth);
  if (!envelope)
    return base::Value();
  const base::Value* data = envelope->FindKey("data");
  if (!data || data->type() != base::Value::Type::LIST ||
      data->GetList().size() != 1)
    return base::Value();
  return data->GetList()[0].Clone();
}

TEST(Event4XReportFieldsTest, EventFieldsGoWithOnePacketOnly) {
  Event4XReportFields fields(5, 6, "x/live/s.flv", false, 0);
  fields.SetCommonString("bytes_bizid", "7000");
  fields.SetCommonInt("extra", 9);
  fields.SetEventString("event_id", "1");
  fields.SetEventInt("extra", 10);  // an event value wins over a common one

  base::Value first = DataOf(fields.TakePacket());
  ASSERT_EQ(base::Value::Type::DICTIONARY, first.type());
  EXPECT_EQ("7000", *first.FindStringKey("bytes_bizid"));
  EXPECT_EQ("1", *first.FindStringKey("event_id"));
  ASSERT_NE(nullptr, first.FindKey("extra"));
  EXPECT_EQ("s", *first.FindStringKey("bytes_stream_id"));

  base::Value second = DataOf(fields.TakePacket());
  ASSERT_EQ(base::Value::Type::DICTIONARY, second.type());
  EXPECT_EQ("7000", *second.FindStringKey("bytes_bizid"));
  EXPECT_EQ(nullptr, second.FindKey("event_id"));
  ASSERT_NE(nullptr, second.FindKey("extra"));
  // The numbers are compared as written JSON, so the check does not depend on the numeric type
  // that holds a 64-bit field.
  std::string first_extra, second_extra;
  base::WriteJson(*first.FindKey("extra"), &first_extra, base::kJsonMaxDepth);
  base::WriteJson(*second.FindKey("extra"), &second_extra,
                  base::kJsonMaxDepth);
  EXPECT_EQ("10", first_extra);
  EXPECT_EQ("9", second_extra);
}

}  // namespace
}  // namespace nuvela

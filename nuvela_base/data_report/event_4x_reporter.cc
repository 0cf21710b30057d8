/*
 * Builds event reports as JSON and provides the HTTPS channels that send them. Event4XReportFields
 * gathers fields under a lock, and TakePacket merges them into one packet; handing that packet to
 * a channel is the caller's step. GetEventReportChannel picks a URL by type and asks the registry,
 * which keeps one channel per key until a clear notification empties it. The stream id in a packet
 * is worked out from the stream URL by ParseStreamId.
 */
#include "nuvela_base/data_report/event_4x_reporter.h"

#include <strings.h>

#include <chrono>
#include <random>
#include <utility>

#include "base/bind.h"
#include "base/json/json_writer.h"
#include "base/location.h"
#include "nuvela_base/cipher/ZRCRSA.h"
#include "nuvela_base/core/base_util.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/notification_center.h"
#include "nuvela_base/core/thread_manager.h"
#include "nuvela_base/data_report/https/reliable_report_channel_https.h"
#include "nuvela_base/environment/live_env_config.h"
#include "nuvela_base/environment/mova_env_config.h"
#include "nuvela_base/system/system_info.h"

namespace nuvela {

namespace {

constexpr int32_t kClearDomain = 0;
constexpr int32_t kClearEvent = 8;
constexpr int32_t kCommonRunnerType = 701;
constexpr int64_t kReleaseDelayMs = 10000;

// Returns -1 for a character that is not a hexadecimal digit, which PercentDecode tests before it
// combines two values.
int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Form-style decoding, one pass: "a%2Fb+c" becomes "a/b c". Decoded bytes are not looked at again,
// so "%2541" gives "%41".
std::string PercentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two characters spell a byte, or all three go; a '%' near the end
      // is dropped alone.
      if (i + 2 < text.size()) {
        const int hi = HexValue(text[i + 1]);
        const int lo = HexValue(text[i + 2]);
        if (hi >= 0 && lo >= 0)
          out += static_cast<char>(hi * 16 + lo);
        // Together with the loop's own step this passes over all three characters, whether or not
        // they spelled a byte.
        i += 2;
      }
    } else {
      out += c;
    }
  }
  return out;
}

// The query of |url| (after its first '?', up to a '#') as a map; a later
// duplicate key wins. Keys and values stay escaped.
std::map<std::string, std::string> QueryOf(const std::string& url) {
  std::map<std::string, std::string> query;
  const size_t question = url.find('?');
  if (question == std::string::npos)
    return query;
  const size_t hash = url.find('#', question);
  const std::string text = url.substr(
      question + 1, hash == std::string::npos ? std::string::npos
                                              : hash - question - 1);
  size_t begin = 0;
  // When the last pair ends at the end of the text, begin becomes size + 1 and the loop stops.
  // With "a=1&&b=2" the empty piece between the two '&' is skipped.
  while (begin <= text.size()) {
    size_t end = text.find('&', begin);
    if (end == std::string::npos)
      end = text.size();
    const std::string pair = text.substr(begin, end - begin);
    if (!pair.empty()) {
      // Splits at the first '=' only, so "k=a=b" gives key "k" and value "a=b". A piece without
      // '=' becomes a key with an empty value.
      const size_t equals = pair.find('=');
      if (equals == std::string::npos)
        query[pair] = std::string();
      else
        query[pair.substr(0, equals)] = pair.substr(equals + 1);
    }
    begin = end + 1;
  }
  return query;
}

// A missing key and an empty value look the same to the caller.
std::string Lookup(const std::map<std::string, std::string>& map,
                   const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

EventReportChannel::EventReportChannel(const std::string& key,
                                       const std::string& url)
    : key_(key),
      url_(url),
      channel_(std::make_shared<ReliableReportChannelHttps>(key, url, 443,
                                                            true, true)) {
  // The channel runs from construction to destruction, so whoever drops the last reference also
  // stops it.
  channel_->Start();
}

EventReportChannel::~EventReportChannel() {
  channel_->Stop();
}

void EventReportChannel::SetResendInterval(uint32_t milliseconds) {
  channel_->SetResendInterval(milliseconds);
}

void EventReportChannel::SetMaxResendCount(uint32_t count) {
  channel_->SetMaxResendCount(count);
}

void EventReportChannel::SendPacket(const void* data,
                                    size_t length,
                                    bool cache_on_disk,
                                    bool to_front) {
  channel_->SendPacket(data, length, cache_on_disk, to_front);
}

uint32_t EventReportChannel::GetReportDuration() {
  return channel_->GetReportDuration();
}

std::shared_ptr<EventReportChannelRegistry>
EventReportChannelRegistry::GetInstance() {
  // The holder is allocated and never freed, so the registry survives static destruction at exit.
  // It must be owned by a shared_ptr for weak_from_this to work in GetOrCreate.
  static auto* registry = new std::shared_ptr<EventReportChannelRegistry>(
      std::make_shared<EventReportChannelRegistry>());
  return *registry;
}

// |url| counts only when the channel is created; a later call with the same key gets the existing
// channel whatever URL it passes.
std::shared_ptr<EventReportChannel> EventReportChannelRegistry::GetOrCreate(
    const std::string& key,
    const std::string& url) {
  // Held over both the lookup and the insertion, so two threads asking for the same key cannot
  // create two channels.
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = channels_.find(key);
  if (it != channels_.end())
    return it->second;
  // A weak reference, so neither the posted task nor the observer keeps the registry alive.
  std::weak_ptr<EventReportChannelRegistry> weak = weak_from_this();
  PostToMain(FROM_HERE,
             base::BindOnce(
                 [](std::weak_ptr<EventReportChannelRegistry> weak) {
                   if (weak.expired())
                     return;
                   // A repeated registration of the same observer is ignored.
                   NotificationCenter::AddObserver(
                       NotificationCenter::GetInstance(kClearDomain),
                       kClearEvent, "", weak,
                       MakeNotificationCallback(
                           weak, &EventReportChannelRegistry::OnClear));
                 },
                 weak));
  auto channel = std::make_shared<EventReportChannel>(key, url);
  channels_[key] = channel;
  return channel;
}

// Takes every channel out of the registry at once, so the next GetOrCreate makes fresh ones. The
// old channels stay started for ten more seconds and are then released on the common queue; one
// that a caller still holds lives on until that caller lets go.
void EventReportChannelRegistry::OnClear(uint64_t) {
  auto old = std::make_shared<
      std::map<std::string, std::shared_ptr<EventReportChannel>>>();
  {
    // The swap is all that happens under the lock. Channels are destroyed outside it, because
    // their destructor calls Stop and other threads may be waiting for the registry.
    std::lock_guard<std::mutex> hold(mutex_);
    old->swap(channels_);
  }
  std::shared_ptr<DispatchQueue> common =
      GetDispatchQueue(kCommonRunnerType, -1, DispatchQueueOptions());
  // Without the queue |old| is the last registry reference, so the channels are released on
  // return, without the delay.
  if (!common)
    return;
  common->PostDelayedTask(
      FROM_HERE,
      base::BindOnce(
          [](std::shared_ptr<std::map<std::string,
                                      std::shared_ptr<EventReportChannel>>>
                 old) { old->clear(); },
          old),
      base::TimeDelta::FromMilliseconds(kReleaseDelayMs));
}

size_t EventReportChannelRegistry::size() {
  std::lock_guard<std::mutex> hold(mutex_);
  return channels_.size();
}

// Types 1 and 2 share the live URL and so the same channel. Any other type outside 0..2 gives
// null, which callers must be ready for.
std::shared_ptr<EventReportChannel> GetEventReportChannel(int32_t type) {
  std::string name;
  std::string url;
  if (type == 0) {
    name = "https_event_4x_report_mova";
    url = MovaEnvConfig::GetInstance()->GetEventReportUrl();
  } else if (type == 1 || type == 2) {
    name = "https_event_4x_report_live";
    url = LiveEnvConfig::GetInstance()->GetLiveEndpoints().event_report_url;
  } else {
    return nullptr;
  }
  // The key comes from the URL, so a changed URL leads to a new channel while equal URLs share
  // one. The fixed name steps in when the encoding fails or is empty.
  std::string key = PlatformBase64Encode(url).value_or(std::string());
  if (key.empty())
    key = name;
  return EventReportChannelRegistry::GetInstance()->GetOrCreate(key, url);
}

// Makes a random token in the form of a version 4 UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx",
// where y is 8, 9, a or b. Digits and dashes add up to the 36 characters reserved.
std::string MakeReportToken() {
  static std::mutex mutex;
  static std::mt19937 engine(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count()));
  static const char kHex[] = "0123456789abcdef";
  // The engine is shared by all callers and changes with every digit, so the whole token is drawn
  // under the lock.
  std::lock_guard<std::mutex> hold(mutex);
  std::uniform_int_distribution<int> digit(0, 15);
  std::uniform_int_distribution<int> variant(8, 11);
  std::string token;
  token.reserve(36);
  auto add = [&](int count) {
    for (int i = 0; i < count; ++i)
      token += kHex[digit(engine)];
  };
  add(8);
  token += '-';
  add(4);
  token += "-4";
  add(3);
  token += '-';
  token += kHex[variant(engine)];
  add(3);
  token += '-';
  add(12);
  return token;
}

// Gives the id under which a stream is reported. A URL that starts with the configured prefix, in
// any letter case, yields "appid_room_user": a query of sdkappid=1&roomid=2&userid=u gives
// "1_2_u", and a missing part stays empty, as in "1__u". For other URLs it is the last path
// segment without its extension.
std::string ParseStreamId(const std::string& url) {
  const std::string decoded = PercentDecode(url);
  const std::string prefix =
      LiveEnvConfig::GetInstance()->GetLiveEndpoints().stream_url_prefix;
  // An empty prefix would make every URL a room URL.
  if (!prefix.empty() && decoded.size() >= prefix.size() &&
      strncasecmp(decoded.c_str(), prefix.c_str(), prefix.size()) == 0) {
    const std::map<std::string, std::string> query = QueryOf(decoded);
    return Lookup(query, "sdkappid") + "_" + Lookup(query, "roomid") + "_" +
           Lookup(query, "userid");
  }
  const size_t slash = decoded.rfind('/');
  // Text without a slash is taken as an id already and returned whole, with any dot in it.
  if (slash == std::string::npos)
    return decoded;
  const size_t question = decoded.rfind('?');
  std::string id;
  if (question != std::string::npos && question > slash)
    id = decoded.substr(slash + 1, question - slash - 1);
  else
    id = decoded.substr(slash + 1);
  const size_t first_question = decoded.find('?');
  if (id.empty() && first_question != std::string::npos &&
      first_question + 1 < decoded.size())
    id = Lookup(QueryOf(decoded), "streamname");
  const size_t dot = id.find('.');
  // Cuts at the first dot, so "abc.flv" becomes "abc" and "a.b.flv" becomes "a".
  if (dot != std::string::npos)
    id = id.substr(0, dot);
  return id;
}

// Collects the fields that stay the same for a series of events. The token and the time are set
// here, once, so packets built later from the same Event4XReportFields repeat them unless a setter
// replaces them.
base::Value BuildEventCommonFields(int32_t command,
                                   int32_t module_id,
                                   const std::string& stream_url,
                                   bool report_device_info,
                                   int32_t data_type) {
  base::Value fields(base::Value::Type::DICTIONARY);
  fields.SetUintKey("uint32_platform", 1);
  fields.SetStringKeyCStr("bytes_version", kSdkVersion);
  fields.SetStringKeyCStr("bytes_bizid", "5000");
  fields.SetUint64Key("uint64_appid", 0);
  fields.SetStringKeyMove("bytes_stream_id", ParseStreamId(stream_url));
  // A negative number wraps when cast: -1 is reported here as 4294967295, while the envelope of
  // BuildEventPacket keeps it as -1.
  fields.SetUintKey("uint32_module_id", static_cast<uint32_t>(module_id));
  fields.SetUintKey("uint32_command", static_cast<uint32_t>(command));
  fields.SetUintKey("uint32_data_type", static_cast<uint32_t>(data_type));
  fields.SetStringKeyMove("bytes_token", MakeReportToken());
  fields.SetUintKey("uint32_service", 1);
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Whole seconds; the milliseconds are dropped.
  fields.SetUint64Key("uint64_data_time", static_cast<uint64_t>(now_ms / 1000));
  if (report_device_info) {
    const std::string uuid = SystemInfo::GetDeviceUuid();
    fields.SetStringKeyMove("dev_type", SystemInfo::GetDeviceType());
    fields.SetStringKeyMove("net_type",
                            std::to_string(SystemInfo::GetNetworkType()));
    fields.SetStringKeyView("dev_id", uuid);
    fields.SetStringKeyView("dev_uuid", uuid);
    fields.SetStringKeyMove(
        "app_name", SystemInfo::GetAppName() + ":" + SystemInfo::GetBundleId());
    fields.SetStringKeyMove("app_version", SystemInfo::GetAppVersion());
    fields.SetStringKeyMove("sys_version", SystemInfo::GetOsVersion());
    fields.SetStringKeyCStr("sdk_id", "1");
  } else {
    // The URL goes in as given, not decoded, and only when device details are left out.
    fields.SetStringKeyView("str_stream_url", stream_url);
  }
  return fields;
}

// Wraps the fields in an envelope that repeats the stream id, module and command, with "data" as a
// list of one dictionary. An empty string means the JSON could not be written.
std::string BuildEventPacket(int32_t command,
                             int32_t module_id,
                             const std::string& stream_url,
                             const base::Value& fields) {
  base::Value envelope(base::Value::Type::DICTIONARY);
  envelope.SetIntKey("app_id", 0);
  envelope.SetStringKeyMove("stream_id", ParseStreamId(stream_url));
  envelope.SetIntKey("module_id", module_id);
  envelope.SetIntKey("command", command);
  base::Value data(base::Value::Type::LIST);
  // A copy, so the caller's fields stay usable.
  data.Append(fields.Clone());
  envelope.SetKey("data", std::move(data));
  std::string text;
  if (!base::WriteJson(envelope, &text, base::kJsonMaxDepth))
    return std::string();
  return text;
}

Event4XReportFields::Event4XReportFields(int32_t command,
                                         int32_t module_id,
                                         const std::string& stream_url,
                                         bool report_device_info,
                                         int32_t data_type)
    : common_dict_(BuildEventCommonFields(command,
                                          module_id,
                                          stream_url,
                                          report_device_info,
                                          data_type)),
      event_dict_(base::Value::Type::DICTIONARY),
      command_(command),
      module_id_(module_id),
      stream_url_(stream_url) {}

// The setters and TakePacket take the same lock, so fields may be set from several threads and a
// packet never sees a half-made change.
void Event4XReportFields::SetCommonInt(const std::string& key, int64_t value) {
  std::lock_guard<std::mutex> hold(lock_);
  common_dict_.SetInt64Key(key, value);
}

void Event4XReportFields::SetCommonString(const std::string& key,
                                          const std::string& value) {
  std::lock_guard<std::mutex> hold(lock_);
  common_dict_.SetStringKeyView(key, value);
}

void Event4XReportFields::SetEventInt(const std::string& key, int64_t value) {
  std::lock_guard<std::mutex> hold(lock_);
  event_dict_.SetInt64Key(key, value);
}

void Event4XReportFields::SetEventString(const std::string& key,
                                         const std::string& value) {
  std::lock_guard<std::mutex> hold(lock_);
  event_dict_.SetStringKeyView(key, value);
}

std::string Event4XReportFields::TakePacket() {
  std::lock_guard<std::mutex> hold(lock_);
  base::Value merged(base::Value::Type::DICTIONARY);
  merged.MergeDictionary(common_dict_);
  // Merged second, so an event field replaces a common field with the same key in this packet,
  // while the stored common fields stay unchanged.
  merged.MergeDictionary(event_dict_);
  std::string text = BuildEventPacket(command_, module_id_, stream_url_, merged);
  // Event fields last for one packet and common fields for the life of the object. Clearing under
  // the same lock puts a field set meanwhile by another thread into the next packet.
  event_dict_.ClearDict();
  return text;
}

}  // namespace nuvela

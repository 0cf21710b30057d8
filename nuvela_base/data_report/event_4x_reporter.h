// Event reports: small JSON documents about a stream or the application,
// sent through one reliable, compressing report channel per endpoint.
//
//   std::shared_ptr<EventReportChannel> channel = GetEventReportChannel(2);
//   base::Value fields = BuildEventCommonFields(1, 2, url, false, 0);
//   std::string text = BuildEventPacket(1, 2, url, fields);
//   // {"app_id":0,"command":1,"data":[{...}],"module_id":2,"stream_id":"abc"}
//   channel->SendPacket(text.data(), text.size(), true, false);
//
// Channel types 0 (the service environment's event URL) and 1 and 2 (the
// live environment's, shared by both) map to channels registered by the
// base64 text of the URL; other types have none. The process-wide clear
// event (domain 0, event 8) empties the registry; the old channels stop on
// the common runner 10 s later.
//
// Threading: GetEventReportChannel and the builders may be called on any
// thread.
#ifndef NUVELA_BASE_DATA_REPORT_EVENT_4X_REPORTER_H_
#define NUVELA_BASE_DATA_REPORT_EVENT_4X_REPORTER_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/values.h"

namespace nuvela {

class ReliableReportChannelHttps;

// The handle callers hold: a started reliable channel (keep-alive,
// compressing) that stops when the handle goes.
class EventReportChannel {
 public:
  EventReportChannel(const std::string& key, const std::string& url);
  EventReportChannel(const EventReportChannel&) = delete;
  EventReportChannel& operator=(const EventReportChannel&) = delete;
  virtual ~EventReportChannel();

  virtual void SetResendInterval(uint32_t milliseconds);
  virtual void SetMaxResendCount(uint32_t count);
  virtual void SendPacket(const void* data,
                          size_t length,
                          bool cache_on_disk,
                          bool to_front);
  virtual uint32_t GetReportDuration();

  const std::string& key() const { return key_; }
  const std::string& url() const { return url_; }

 private:
  const std::string key_;
  const std::string url_;
  std::shared_ptr<ReliableReportChannelHttps> channel_;
};

class EventReportChannelRegistry
    : public std::enable_shared_from_this<EventReportChannelRegistry> {
 public:
  // The process-wide registry, made on first use, never destroyed.
  static std::shared_ptr<EventReportChannelRegistry> GetInstance();

  // The channel registered under |key|, made (with |url|) when missing.
  std::shared_ptr<EventReportChannel> GetOrCreate(const std::string& key,
                                                  const std::string& url);
  // The clear event: empties the map; the old channels are released on the
  // common runner 10 s later.
  void OnClear(uint64_t value);

  size_t size();

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<EventReportChannel>> channels_;
};

// The fields of one reporter object: common fields that stay and event
// fields that go with the next packet. Any thread; one lock per object.
class Event4XReportFields {
 public:
  Event4XReportFields(int32_t command,
                      int32_t module_id,
                      const std::string& stream_url,
                      bool report_device_info,
                      int32_t data_type);
  Event4XReportFields(const Event4XReportFields&) = delete;
  Event4XReportFields& operator=(const Event4XReportFields&) = delete;

  void SetCommonInt(const std::string& key, int64_t value);
  void SetCommonString(const std::string& key, const std::string& value);
  void SetEventInt(const std::string& key, int64_t value);
  void SetEventString(const std::string& key, const std::string& value);
  // The envelope of the common fields merged with the event fields (event
  // values win); the event fields are emptied, also when the text is empty.
  std::string TakePacket();

 private:
  std::mutex lock_;
  base::Value common_dict_;
  base::Value event_dict_;
  const int32_t command_;
  const int32_t module_id_;
  const std::string stream_url_;
};

// Null for a type other than 0, 1 or 2.
std::shared_ptr<EventReportChannel> GetEventReportChannel(int32_t type);

// 36 characters in the version-4 UUID layout, lower-case hex.
std::string MakeReportToken();
// The stream id of a stream URL (room URLs: sdkappid_roomid_userid).
std::string ParseStreamId(const std::string& url);
// The common fields of an event, with device facts when asked.
base::Value BuildEventCommonFields(int32_t command,
                                   int32_t module_id,
                                   const std::string& stream_url,
                                   bool report_device_info,
                                   int32_t data_type);
// The compact envelope around |fields|; empty when it cannot be written.
std::string BuildEventPacket(int32_t command,
                             int32_t module_id,
                             const std::string& stream_url,
                             const base::Value& fields);

}  // namespace nuvela

#endif  // NUVELA_BASE_DATA_REPORT_EVENT_4X_REPORTER_H_

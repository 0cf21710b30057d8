#import "nuvela_base/data_report/event_4x_reporter_apple.h"

#include <memory>
#include <mutex>
#include <string>

#include "nuvela_base/data_report/event_4x_reporter.h"

namespace nuvela {

struct Event4XReporterState {
  Event4XReporterState(int32_t command,
                       int32_t module_id,
                       const std::string& stream_url,
                       bool report_device_info,
                       int32_t data_type)
      : fields(command, module_id, stream_url, report_device_info, data_type) {}

  // Held across a whole method, so that reportDau's fields leave together.
  std::mutex lock;
  Event4XReportFields fields;
};

namespace {

// The live event channel shared by channel types 1 and 2.
constexpr int32_t kLiveEventChannel = 2;

std::string Utf8(NSString* text) {
  const char* bytes = [text UTF8String];
  return bytes ? std::string(bytes) : std::string();
}

void SendLocked(Event4XReportFields* fields) {
  const std::string text = fields->TakePacket();
  if (text.empty())
    return;
  std::shared_ptr<EventReportChannel> channel =
      GetEventReportChannel(kLiveEventChannel);
  if (channel)
    channel->SendPacket(text.data(), text.size(), true, false);
}

}  // namespace
}  // namespace nuvela

@implementation VoxCore_Event4XReporterApple

- (instancetype)initWithParams:(NSInteger)command
                     module_id:(NSInteger)module_id
                    stream_url:(NSString*)stream_url
            report_device_info:(BOOL)report_device_info
                     data_type:(NSInteger)data_type {
  self = [super init];
  if (self) {
    state_ = new nuvela::Event4XReporterState(
        static_cast<int32_t>(command), static_cast<int32_t>(module_id),
        nuvela::Utf8(stream_url), report_device_info,
        static_cast<int32_t>(data_type));
  }
  return self;
}

- (void)dealloc {
  delete state_;
  state_ = nullptr;
  [super dealloc];
}

- (void)setCommonIntValue:(NSString*)key value:(NSInteger)value {
  if (!state_ || !key)
    return;
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->fields.SetCommonInt(nuvela::Utf8(key), static_cast<int64_t>(value));
}

- (void)setCommonStringValue:(NSString*)key value:(NSString*)value {
  if (!state_ || !key || !value)
    return;
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->fields.SetCommonString(nuvela::Utf8(key), nuvela::Utf8(value));
}

- (void)setEventIntValue:(NSString*)key value:(NSInteger)value {
  if (!state_ || !key)
    return;
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->fields.SetEventInt(nuvela::Utf8(key), static_cast<int64_t>(value));
}

- (void)setEventStringValue:(NSString*)key value:(NSString*)value {
  if (!state_ || !key || !value)
    return;
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->fields.SetEventString(nuvela::Utf8(key), nuvela::Utf8(value));
}

- (void)sendReport {
  if (!state_)
    return;
  std::lock_guard<std::mutex> hold(state_->lock);
  nuvela::SendLocked(&state_->fields);
}

- (void)reportDau:(NSInteger)event_id
             code:(NSInteger)code
             info:(NSString*)info {
  if (!state_)
    return;
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->fields.SetEventString("event_id",
                                std::to_string(static_cast<int64_t>(event_id)));
  state_->fields.SetEventString("err_code",
                                std::to_string(static_cast<int64_t>(code)));
  state_->fields.SetEventString("err_info", nuvela::Utf8(info));
  nuvela::SendLocked(&state_->fields);
}

- (uint32_t)getColdDownTime {
  std::shared_ptr<nuvela::EventReportChannel> channel =
      nuvela::GetEventReportChannel(nuvela::kLiveEventChannel);
  return channel ? channel->GetReportDuration() : 0;
}

@end

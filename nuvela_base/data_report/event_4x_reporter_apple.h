// VoxCore_Event4XReporterApple: lets platform code fill the fields of event
// reports and send them to the live event-report endpoint.
//
//   VoxCore_Event4XReporterApple* reporter =
//       [[VoxCore_Event4XReporterApple alloc]
//               initWithParams:1
//                    module_id:2
//                   stream_url:@"rtmp://h/live/abc.flv"
//           report_device_info:YES
//                    data_type:0];
//   [reporter setEventIntValue:@"uint32_cost" value:12];
//   [reporter sendReport];        // common fields + uint32_cost, stream "abc"
//   [reporter reportDau:7 code:0 info:nil];  // "event_id" "7", "err_code" "0"
//   [reporter release];
//
// Common fields stay for every packet; event fields go with the next one
// only, and override common fields of the same key. Packets travel through
// the shared live event channel (type 2), cached on disk until delivered.
// Device facts (model, system version, bundle name, identifier and version,
// device UUID, network type) are read through the platform layer.
//
// Threading: every method may be called from any thread; one lock per
// object serialises them. Sending only queues the packet on the channel's
// own thread. Manual reference counting.
#ifndef NUVELA_BASE_DATA_REPORT_EVENT_4X_REPORTER_APPLE_H_
#define NUVELA_BASE_DATA_REPORT_EVENT_4X_REPORTER_APPLE_H_

#import <Foundation/Foundation.h>

#include <stdint.h>

namespace nuvela {
struct Event4XReporterState;
}  // namespace nuvela

@interface VoxCore_Event4XReporterApple : NSObject {
 @private
  nuvela::Event4XReporterState* state_;
}

// Stores command, module id and stream URL (nil counts as empty) and
// builds the common fields, with device facts when |report_device_info|.
- (instancetype)initWithParams:(NSInteger)command
                     module_id:(NSInteger)module_id
                    stream_url:(NSString*)stream_url
            report_device_info:(BOOL)report_device_info
                     data_type:(NSInteger)data_type;

// Sets a common field to a 64-bit integer; a nil key does nothing.
- (void)setCommonIntValue:(NSString*)key value:(NSInteger)value;
// Sets a common field to a string; nothing when either is nil.
- (void)setCommonStringValue:(NSString*)key value:(NSString*)value;
// The same for the fields of the next packet only.
- (void)setEventIntValue:(NSString*)key value:(NSInteger)value;
- (void)setEventStringValue:(NSString*)key value:(NSString*)value;

// Sends the common fields merged with the event fields, then empties the
// event fields (also when the packet cannot be written).
- (void)sendReport;
// Sets "event_id" and "err_code" to the decimal texts of the numbers and
// "err_info" to |info| (empty for nil), then sends as sendReport does.
- (void)reportDau:(NSInteger)event_id code:(NSInteger)code info:(NSString*)info;
// Milliseconds the endpoint asks reporters to wait between reports: 10000
// until a reply says otherwise.
- (uint32_t)getColdDownTime;

@end

#endif  // NUVELA_BASE_DATA_REPORT_EVENT_4X_REPORTER_APPLE_H_

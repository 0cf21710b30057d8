// Real-time speech recognition for Objective-C applications.
//
//   ZRRealtimeASR* asr = [[ZRRealtimeASR alloc] init];
//   [asr addListener:self];                 // not retained
//   ZRRealtimeASRParams* params = [[ZRRealtimeASRParams alloc] init];
//   params.sdkAppId = @"1400000000";
//   params.voiceId = @"voice-1";
//   [asr startRealtimeASR:params];          // onRealtimeASRStarted: follows
//   [asr feedPcmData:pcm sampleRate:48000 channels:2];
//   [asr stopRealtimeASR];                  // onRealtimeASRStopped follows
//   [asr release];                          // a running session is reset
//
// Threading: every method may be called on any thread and returns at once.
// Listener messages arrive on the main thread, one at a time and in order,
// each inside an autorelease pool of its own; a listener receives only the
// messages it implements. Manual reference counting: the object holds its
// listeners weakly, and a listener released without removeListener: is
// dropped.
#ifndef SDK_VOXCORE_INCLUDE_ZR_REALTIME_ASR_OBJC_H_
#define SDK_VOXCORE_INCLUDE_ZR_REALTIME_ASR_OBJC_H_

#import <Foundation/Foundation.h>

// What startRealtimeASR: needs; nil strings count as empty.
@interface ZRRealtimeASRParams : NSObject {
 @private
  NSString* _sdkAppId;
  NSString* _userSig;
  NSString* _voiceId;
  NSString* _sourceLanguage;
  BOOL _enableCustomCapture;
}
@property(nonatomic, copy) NSString* sdkAppId;
@property(nonatomic, copy) NSString* userSig;
@property(nonatomic, copy) NSString* voiceId;
// nil: no language is asked for.
@property(nonatomic, copy) NSString* sourceLanguage;
// YES: the application feeds PCM with feedPcmData:; NO: the microphone.
@property(nonatomic, assign) BOOL enableCustomCapture;
@end

// One recognition result; the strings are copies.
@interface ZRRealtimeASRMessage : NSObject {
 @private
  NSString* _segmentId;
  NSString* _sourceText;
  NSString* _extraInfo;
  BOOL _isCompleted;
  int _speakerId;
  int _startTime;
  int _endTime;
}
@property(nonatomic, readonly, copy) NSString* segmentId;
@property(nonatomic, readonly, copy) NSString* sourceText;
@property(nonatomic, readonly, copy) NSString* extraInfo;  // the JSON reply
@property(nonatomic, readonly) BOOL isCompleted;
@property(nonatomic, readonly) int speakerId;  // -1: unknown
@property(nonatomic, readonly) int startTime;  // ms; -1: unknown
@property(nonatomic, readonly) int endTime;
- (instancetype)initWithSegmentId:(NSString*)segmentId
                       sourceText:(NSString*)sourceText
                      isCompleted:(BOOL)isCompleted
                        speakerId:(int)speakerId
                        startTime:(int)startTime
                          endTime:(int)endTime
                        extraInfo:(NSString*)extraInfo;
@end

// Implemented by the application; every message is optional and arrives on
// the main thread.
@protocol ZRRealtimeASRListener <NSObject>
@optional
// The connection is up and audio streams; once per (re)connection.
- (void)onRealtimeASRStarted:(NSString*)voiceId;
// A partial or final result.
- (void)onReceiveRealtimeASRMessage:(ZRRealtimeASRMessage*)message;
// The session has stopped after stopRealtimeASR.
- (void)onRealtimeASRStopped;
- (void)onRealtimeASRError:(int)code errorMsg:(NSString*)errorMsg;
// Input level 0 to 100, one per 20 ms of streamed audio.
- (void)onRealtimeASRVolume:(NSInteger)level;
@end

@interface ZRRealtimeASR : NSObject {
 @private
  void* _state;
  NSHashTable* _listeners;
}
// nil is ignored; adding twice keeps one registration.
- (void)addListener:(id<ZRRealtimeASRListener>)listener;
- (void)removeListener:(id<ZRRealtimeASRListener>)listener;
- (void)startRealtimeASR:(ZRRealtimeASRParams*)params;
- (void)stopRealtimeASR;
// 16-bit interleaved samples (length / 2 of them), any rate from 8000 Hz,
// 1 or 2 channels.
- (void)feedPcmData:(NSData*)data
         sampleRate:(unsigned int)sampleRate
           channels:(unsigned int)channels;
// A JSON {"api": ..., "params": ...}; nil gives nil, anything else "".
// The apis and their keys ("clientMaxReconnectTimes" among them) are
// those of zr_realtime_asr.h, "Experimental API".
- (NSString*)callExperimentalAPI:(NSString*)json;
@end

#endif  // SDK_VOXCORE_INCLUDE_ZR_REALTIME_ASR_OBJC_H_

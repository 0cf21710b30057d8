// Realtime speech synthesis for Objective-C applications.
//
//   ZRRealtimeTTS* tts = [[ZRRealtimeTTS alloc] init];
//   [tts setListener:self];                     // not retained
//   ZRRealtimeTTSParams* params = [[ZRRealtimeTTSParams alloc] init];
//   params.online = credential;                 // appId, userId, userSig
//   params.voiceName = @"voice-1";
//   params.audioOutputMode = 1;                 // frames to the application
//   [tts start:params];                         // 0; onStarted follows
//   [tts appendText:@"t1" text:@"Hello." isEnd:YES];
//   ...                                         // onSynthesizedAudioFrame:
//   [tts release];                              // onCompleted:msg: came
//
// Results: 0 accepted, 1 wrong state (or no pipeline), 2 invalid
// parameter, 3 not supported; completion codes as in zr_realtime_tts.h.
//
// Threading: every method may be called on any thread. Listener messages
// arrive on the main thread, each inside an autorelease pool of its own; a
// listener receives only the messages it implements.
#ifndef SDK_VOXCORE_INCLUDE_ZR_REALTIME_TTS_OBJC_H_
#define SDK_VOXCORE_INCLUDE_ZR_REALTIME_TTS_OBJC_H_

#import <Foundation/Foundation.h>

// The online service's credential; nil values are left out.
@interface ZRRealtimeTTSOnlineCredential : NSObject {
 @private
  NSString* _appId;
  NSString* _userId;
  NSString* _userSig;
}
@property(nonatomic, copy) NSString* appId;
@property(nonatomic, copy) NSString* userId;
@property(nonatomic, copy) NSString* userSig;
@end

@interface ZRRealtimeTTSParams : NSObject {
 @private
  NSInteger _mode;
  ZRRealtimeTTSOnlineCredential* _online;
  NSString* _voiceName;
  NSInteger _audioOutputMode;
}
// 0 online, 1 offline, 2 both; any other value counts as 0.
@property(nonatomic, assign) NSInteger mode;
@property(nonatomic, retain) ZRRealtimeTTSOnlineCredential* online;
@property(nonatomic, copy) NSString* voiceName;
// 0 play, 1 frames to the application, 2 both; any other value counts as 0.
@property(nonatomic, assign) NSInteger audioOutputMode;
@end

// One chunk of synthesized audio: interleaved signed 16-bit samples.
@interface ZRSynthesizeAudioFrame : NSObject {
 @private
  NSData* _pcmData;
  unsigned int _pcmDataSize;
  unsigned int _sampleRate;
  unsigned int _channelCount;
  unsigned int _bitWidth;
  NSString* _textId;
  NSString* _textSlice;
  double _progress;
}
@property(nonatomic, retain) NSData* pcmData;  // nil when empty
@property(nonatomic, assign) unsigned int pcmDataSize;  // bytes
@property(nonatomic, assign) unsigned int sampleRate;   // Hz
@property(nonatomic, assign) unsigned int channelCount;
@property(nonatomic, assign) unsigned int bitWidth;
@property(nonatomic, copy) NSString* textId;
@property(nonatomic, copy) NSString* textSlice;
@property(nonatomic, assign) double progress;
@end

@protocol ZRRealtimeTTSListener <NSObject>
@optional
- (void)onStarted;
// A frame of the text |textId| begins to play (output modes 0 and 2).
- (void)onPlaybackProgress:(NSString*)textId textSlice:(NSString*)textSlice;
// A frame for the application (output modes 1 and 2).
- (void)onSynthesizedAudioFrame:(ZRSynthesizeAudioFrame*)frame;
// Once per accepted start.
- (void)onCompleted:(int)code msg:(NSString*)msg;
@end

@interface ZRRealtimeTTS : NSObject {
 @private
  void* _state;
  id _listener;  // weak
}
- (int)setListener:(id<ZRRealtimeTTSListener>)listener;
- (int)start:(ZRRealtimeTTSParams*)params;
- (int)stop;
- (int)pause;
- (int)resume;
- (int)clear;
// nil strings count as empty.
- (int)appendText:(NSString*)textId text:(NSString*)text isEnd:(BOOL)isEnd;
- (int)setVolume:(float)volume;
- (int)setSpeed:(float)speed;
// nil counts as empty; the answer is never nil. The apis and their keys
// (the offline resource paths among them) are those of zr_realtime_tts.h,
// "Experimental API".
- (NSString*)callExperimentalAPI:(NSString*)json;
@end

#endif  // SDK_VOXCORE_INCLUDE_ZR_REALTIME_TTS_OBJC_H_

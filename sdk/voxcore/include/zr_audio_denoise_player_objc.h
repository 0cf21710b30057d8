// The denoise player for Objective-C applications: plays a local file or a
// URL, optionally suppressing its noise.
//
//   ZRAudioDenoisePlayer* player = [[ZRAudioDenoisePlayer alloc] init];
//   [player setListener:self];                 // not retained
//   ZRAudioDenoisePlayerParams* params =
//       [[ZRAudioDenoisePlayerParams alloc] init];
//   params.source = @"/music/a.mp3";
//   [player start:params];                     // onStarted, onProgress:...
//   [player setVolume:150];                    // 0..200
//   [player release];                          // stops, no completion
//
// Threading: every method may be called on any thread and returns at once.
// Listener messages arrive on the main thread, each inside an autorelease
// pool of its own; a listener receives only the messages it implements.
#ifndef SDK_VOXCORE_INCLUDE_ZR_AUDIO_DENOISE_PLAYER_OBJC_H_
#define SDK_VOXCORE_INCLUDE_ZR_AUDIO_DENOISE_PLAYER_OBJC_H_

#import <Foundation/Foundation.h>

@interface ZRAudioDenoisePlayerParams : NSObject {
 @private
  NSString* _source;
  NSInteger _denoiserType;
}
// A local path or an http(s) URL; nil counts as empty.
@property(nonatomic, copy) NSString* source;
// 0 plays the source unchanged; any other value suppresses noise.
@property(nonatomic, assign) NSInteger denoiserType;
@end

@protocol ZRAudioDenoisePlayerListener <NSObject>
@optional
- (void)onStarted;
// Position and length of the source in ms; the length is -1 for a stream
// without one (a live stream), which plays until it ends or stops.
- (void)onProgress:(NSInteger)progress duration:(NSInteger)duration;
// 0 at the source's end, 1 stopped, 3 not startable (no audio device
// included), 4 source missing or unreadable, 5 network source failed, 6
// other failure.
- (void)onCompleted:(int)code message:(NSString*)message;
@end

@interface ZRAudioDenoisePlayer : NSObject {
 @private
  void* _state;
  id _listener;  // weak
}
- (void)setListener:(id<ZRAudioDenoisePlayerListener>)listener;
// nil parameters: an empty source with noise suppression.
- (void)start:(ZRAudioDenoisePlayerParams*)params;
- (void)stop;
- (void)pause;
- (void)resume;
// 0..200, 100 unchanged, +15 dB at 150 and above (the loudest).
- (void)setVolume:(int)volume;
// A stream without a length does not seek.
- (void)seekTo:(NSInteger)ms;
// The source's length in ms, or -1 when unknown: before a start, after a
// failed one, and for a stream without a length.
- (NSInteger)getDuration;
// No experimental operation exists yet: always "".
- (NSString*)callExperimentalAPI:(NSString*)json;
@end

#endif  // SDK_VOXCORE_INCLUDE_ZR_AUDIO_DENOISE_PLAYER_OBJC_H_

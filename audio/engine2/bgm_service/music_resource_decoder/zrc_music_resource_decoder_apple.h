// VoxCore_ZRCMusicResourceDecoderApple: decodes a music file or stream with
// the platform's asset reader into 16-bit interleaved PCM, converts each
// chunk to the output format (48 kHz stereo unless set) with a
// PcmFormatConverter, and hands it to its delegate.
//
//   VoxCore_ZRCMusicResourceDecoderApple* decoder =
//       [[VoxCore_ZRCMusicResourceDecoderApple alloc] init];
//   [decoder setDelegate:adapter];
//   if ([decoder openFile:@"/music/a.mp3"]) {
//     [decoder decode];   // audioFileReader:didGetAudioData:, :onError: or
//                         // audioFileReaderDidComplete:
//   }
//   [decoder close];
//
// Sources: local paths (a name without an extension is read through a
// temporary hard link), and http, https, rtmp and rtsp URLs (one without an
// extension is read through a loader that guesses the type). A reader that
// completes having delivered at most 299 ms while 1.5 s more remain is
// restarted at the start time, up to three times, before "decode error".
// A stream without a length (a live stream) has the duration
// kMusicDurationUnknown and is read from its start, whatever start is asked.
// Times are ms.
//
// Threading: every method and every delegate call on one thread (the
// decoding runner); building a stream's asset can block it while the head
// of the stream is fetched.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_ZRC_MUSIC_RESOURCE_DECODER_APPLE_H_
#define AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_ZRC_MUSIC_RESOURCE_DECODER_APPLE_H_

#import <Foundation/Foundation.h>

#include <memory>

#import "platform/av_foundation/av_foundation.h"

namespace nuvela {
class AudioFrame;
class PcmFormatConverter;
}  // namespace nuvela

@class VoxCore_ZRCMusicResourceDecoderApple;
@class VoxCore_ZRCMusicResourceExtensionRepairer;
@class VoxCore_ZRCFixNoSuffixUrlLoader;

@protocol ZRCMusicResourceDecoderAppleDelegate <NSObject>
// |frame| is the decoder's output frame, valid during the call.
- (void)audioFileReader:(VoxCore_ZRCMusicResourceDecoderApple*)reader
        didGetAudioData:(std::shared_ptr<nuvela::AudioFrame>*)frame;
- (void)audioFileReader:(VoxCore_ZRCMusicResourceDecoderApple*)reader
                onError:(NSError*)error;
- (void)audioFileReaderDidComplete:(VoxCore_ZRCMusicResourceDecoderApple*)reader;
@end

@interface VoxCore_ZRCMusicResourceDecoderApple : NSObject {
  nuvela::PcmFormatConverter* resampler_;
  std::shared_ptr<nuvela::AudioFrame>* inputFrame_;
  std::shared_ptr<nuvela::AudioFrame>* outputFrame_;
  BOOL isResampleInited_;
  // The input format the resampler was last set up for.
  int32_t resampleInRate_;
  int32_t resampleInChannels_;
  BOOL isReadingCompleted_;
  BOOL isLocalAsset_;
  int32_t sampleRate_;
  int32_t channels_;
  id<ZRCMusicResourceDecoderAppleDelegate> delegate_;  // weak
  NSString* url_;
  AVAsset* asset_;
  AVAssetReader* reader_;
  AVAssetReaderTrackOutput* readerOutput_;
  VoxCore_ZRCMusicResourceExtensionRepairer* fileRepairer_;
  VoxCore_ZRCFixNoSuffixUrlLoader* noSuffixUrlLoader_;
  dispatch_queue_t loaderQueue_;
  int64_t totalBytesRead_;
  int64_t totalDurationMs_;
  int64_t startTimeMs_;
  int64_t retryCount_;
  BOOL loggedSkippedBuffer_;
}

+ (BOOL)isNetStream:(NSString*)url;
+ (BOOL)isFileUrl:(NSString*)url;

- (void)setDelegate:(id<ZRCMusicResourceDecoderAppleDelegate>)delegate;
- (BOOL)openFile:(NSString*)url;
- (BOOL)startReading:(NSString*)url at:(int64_t)startMs;
- (void)close;
- (void)decode;
- (void)setSampleRate:(int32_t)sampleRate channels:(int32_t)channels;
- (void)seekToTimestamp:(int64_t)ms;
- (int64_t)getDuration;
- (int64_t)readLengthMs;
- (BOOL)isEndAtBeginning;
- (BOOL)retry;
- (int64_t)startTimeMs;
- (int64_t)totalBytesRead;
- (int64_t)retryCount;
// The asset being read and the helpers in use (nil when none).
- (AVAsset*)asset;
- (VoxCore_ZRCMusicResourceExtensionRepairer*)fileRepairer;
- (VoxCore_ZRCFixNoSuffixUrlLoader*)noSuffixUrlLoader;
- (AVAsset*)buildAssetFromUrl:(NSString*)url;
- (AVAsset*)URLAssetFromUrlWithoutSuffix:(NSURL*)url;
- (BOOL)setupAudioReaderWithAsset:(AVAsset*)asset fromStartTime:(int64_t)ms;
@end

#endif  // AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_ZRC_MUSIC_RESOURCE_DECODER_APPLE_H_

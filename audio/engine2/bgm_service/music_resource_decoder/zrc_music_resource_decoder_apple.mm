#import "audio/engine2/bgm_service/music_resource_decoder/zrc_music_resource_decoder_apple.h"

#include <cmath>
#include <string>

#include "audio/common/audio_frame.h"
#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder.h"
#import "audio/engine2/bgm_service/music_resource_decoder/zrc_fix_no_suffix_url_loader.h"
#import "audio/engine2/bgm_service/music_resource_decoder/zrc_music_resource_extension_repairer.h"
#include "audio/engine2/io_service/pcm_format_converter.h"
#include "nuvela_base/logger/logging.h"

namespace {

constexpr int32_t kLogWarning = 1;
// A premature end is retried this many times.
constexpr int64_t kMaxRetries = 3;
// An end counts as premature when at most this much was read ...
constexpr int64_t kPrematureReadMs = 299;
// ... and more than this remains of the requested range.
constexpr int64_t kPrematureRemainingMs = 1500;
NSString* const kPlaceholderUrl = @"nuvela://dummy.mp3";

const char* Utf8(NSString* text) {
  const char* bytes = text ? [text UTF8String] : nullptr;
  return bytes ? bytes : "";
}

int64_t RoundHalfAwayMs(CMTime time) {
  return CMTimeConvertScale(time, 1000,
                            kCMTimeRoundingMethod_RoundHalfAwayFromZero)
      .value;
}

}  // namespace

@interface VoxCore_ZRCMusicResourceDecoderApple (Decoding)
- (BOOL)deliverSampleBuffer:(CMSampleBufferRef)buffer;
- (void)reportError:(NSString*)message;
@end

@implementation VoxCore_ZRCMusicResourceDecoderApple

+ (BOOL)isNetStream:(NSString*)url {
  NSString* lower = [url lowercaseString];
  return [lower hasPrefix:@"http://"] || [lower hasPrefix:@"https://"] ||
         [lower hasPrefix:@"rtmp://"] || [lower hasPrefix:@"rtsp://"];
}

+ (BOOL)isFileUrl:(NSString*)url {
  return url && [[NSFileManager defaultManager] isReadableFileAtPath:url];
}

- (instancetype)init {
  self = [super init];
  if (self) {
    resampler_ = nuvela::CreatePcmFormatConverter().release();
    inputFrame_ = new std::shared_ptr<nuvela::AudioFrame>(
        nuvela::MakeSharedAudioFrame());
    outputFrame_ = new std::shared_ptr<nuvela::AudioFrame>(
        nuvela::MakeSharedAudioFrame());
    sampleRate_ = 48000;
    channels_ = 2;
    (*outputFrame_)->set_sample_rate(sampleRate_);
    (*outputFrame_)->set_channels(channels_);
  }
  return self;
}

- (void)dealloc {
  [reader_ cancelReading];
  [readerOutput_ release];
  [reader_ release];
  [asset_ release];
  [noSuffixUrlLoader_ release];
  [fileRepairer_ release];
  [url_ release];
  if (loaderQueue_)
    dispatch_release(loaderQueue_);
  delete outputFrame_;
  delete inputFrame_;
  delete resampler_;
  [super dealloc];
}

- (void)setDelegate:(id<ZRCMusicResourceDecoderAppleDelegate>)delegate {
  delegate_ = delegate;
}

- (AVAsset*)asset {
  return asset_;
}
- (VoxCore_ZRCMusicResourceExtensionRepairer*)fileRepairer {
  return fileRepairer_;
}
- (VoxCore_ZRCFixNoSuffixUrlLoader*)noSuffixUrlLoader {
  return noSuffixUrlLoader_;
}
- (int64_t)startTimeMs {
  return startTimeMs_;
}
- (int64_t)totalBytesRead {
  return totalBytesRead_;
}
- (int64_t)retryCount {
  return retryCount_;
}

- (BOOL)openFile:(NSString*)url {
  [url_ release];
  url_ = [url copy];
  retryCount_ = 0;
  return [self startReading:url_ at:0];
}

- (BOOL)startReading:(NSString*)url at:(int64_t)startMs {
  AVAsset* asset = [self buildAssetFromUrl:url];
  [asset_ release];
  asset_ = [asset retain];
  isLocalAsset_ = [VoxCore_ZRCMusicResourceDecoderApple isFileUrl:url];
  if (!asset_)
    return NO;
  if (![self setupAudioReaderWithAsset:asset_ fromStartTime:startMs])
    return NO;
  isResampleInited_ = NO;
  isReadingCompleted_ = NO;
  if (![reader_ startReading]) {
    nuvela::LogPrint(kLogWarning, __FILE__, __LINE__,
                     "AudioEngine: ZRCMusicResourceDecoderApple Failed to "
                     "start reading.");
    return NO;
  }
  return YES;
}

- (void)close {
  [reader_ cancelReading];
  [noSuffixUrlLoader_ release];
  noSuffixUrlLoader_ = nil;
}

- (void)setSampleRate:(int32_t)sampleRate channels:(int32_t)channels {
  sampleRate_ = sampleRate;
  channels_ = channels;
  (*outputFrame_)->set_sample_rate(sampleRate);
  (*outputFrame_)->set_channels(channels);
}

- (void)seekToTimestamp:(int64_t)ms {
  if (![self setupAudioReaderWithAsset:asset_ fromStartTime:ms])
    return;
  isReadingCompleted_ = NO;
  if (![reader_ startReading]) {
    nuvela::LogPrint(kLogWarning, __FILE__, __LINE__,
                     "AudioEngine: ZRCMusicResourceDecoderApple Failed to "
                     "start reading.");
  }
}

- (int64_t)getDuration {
  if (!asset_)
    return 0;
  const CMTime duration = [asset_ duration];
  if (CMTIME_IS_INDEFINITE(duration))
    return nuvela::kMusicDurationUnknown;
  if (duration.timescale == 0)
    return 0;
  // A file shorter than a millisecond (a few frames) still lasts one: a
  // duration of 0 is taken for a file that cannot be played.
  if (duration.value > 0 && duration.value * 1000 < duration.timescale)
    return 1;
  return duration.value * 1000 / duration.timescale;
}

- (int64_t)readLengthMs {
  if (channels_ <= 0 || sampleRate_ <= 0)
    return 0;
  return totalBytesRead_ / 2 / channels_ * 1000 / sampleRate_;
}

- (BOOL)isEndAtBeginning {
  const int64_t read = [self readLengthMs];
  return read <= kPrematureReadMs &&
         read + startTimeMs_ + kPrematureRemainingMs < totalDurationMs_;
}

- (BOOL)retry {
  if (retryCount_ >= kMaxRetries)
    return NO;
  ++retryCount_;
  return [self startReading:url_ at:startTimeMs_];
}

- (AVAsset*)buildAssetFromUrl:(NSString*)url {
  if ([VoxCore_ZRCMusicResourceDecoderApple isNetStream:url]) {
    NSURL* stream = [NSURL URLWithString:url];
    if (!stream) {
      nuvela::LogPrint(kLogWarning, __FILE__, __LINE__,
                       "AudioEngine: ZRCMusicResourceDecoderApple BGM stream "
                       "url is invalid: %s",
                       Utf8(url));
      return nil;
    }
    if ([[[stream path] pathExtension] length] > 0)
      return [AVURLAsset URLAssetWithURL:stream options:nil];
    return [self URLAssetFromUrlWithoutSuffix:stream];
  }
  if ([VoxCore_ZRCMusicResourceDecoderApple isFileUrl:url]) {
    VoxCore_ZRCMusicResourceExtensionRepairer* repairer =
        [[VoxCore_ZRCMusicResourceExtensionRepairer alloc] initWithFilePath:url];
    [fileRepairer_ release];
    fileRepairer_ = repairer;
    NSURL* file = [NSURL fileURLWithPath:[repairer repairedFilePath]];
    if ([[[url pathExtension] lowercaseString] isEqualToString:@"aac"]) {
      NSDictionary* options = [NSDictionary
          dictionaryWithObject:[NSNumber numberWithBool:YES]
                        forKey:AVURLAssetPreferPreciseDurationAndTimingKey];
      return [AVURLAsset URLAssetWithURL:file options:options];
    }
    return [AVAsset assetWithURL:file];
  }
  NSURL* other = [NSURL URLWithString:url];
  return other ? [AVAsset assetWithURL:other] : nil;
}

- (AVAsset*)URLAssetFromUrlWithoutSuffix:(NSURL*)url {
  if (!loaderQueue_)
    loaderQueue_ = dispatch_queue_create("ZRCFixNoSuffixUrlLoader",
                                         DISPATCH_QUEUE_SERIAL);
  NSURL* placeholder = [NSURL URLWithString:kPlaceholderUrl];
  AVURLAsset* asset = [AVURLAsset URLAssetWithURL:placeholder options:nil];
  VoxCore_ZRCFixNoSuffixUrlLoader* loader =
      [[VoxCore_ZRCFixNoSuffixUrlLoader alloc] initWithURL:url fileType:nil];
  [[asset resourceLoader] setDelegate:loader queue:loaderQueue_];
  if ([asset isReadable]) {
    [noSuffixUrlLoader_ release];
    noSuffixUrlLoader_ = loader;
    return asset;
  }
  [[asset resourceLoader] setDelegate:nil queue:NULL];
  NSString* firstType = [loader fileType];
  NSArray* types = [NSArray
      arrayWithObjects:AVFileTypeMPEGLayer3, AVFileTypeAppleM4A,
                       AVFileTypeMPEG4, AVFileTypeWAVE, nil];
  for (NSUInteger i = 0; i < [types count]; ++i) {
    NSString* type = [types objectAtIndex:i];
    if (firstType && [type isEqualToString:firstType])
      continue;
    AVURLAsset* candidate = [AVURLAsset URLAssetWithURL:placeholder options:nil];
    // The candidates read the bytes the first loader fetched.
    VoxCore_ZRCFixNoSuffixUrlLoader* typed =
        [[VoxCore_ZRCFixNoSuffixUrlLoader alloc] initWithLoader:loader
                                                       fileType:type];
    [[candidate resourceLoader] setDelegate:typed queue:loaderQueue_];
    if ([candidate isReadable]) {
      [noSuffixUrlLoader_ release];
      noSuffixUrlLoader_ = typed;
      [loader release];
      return candidate;
    }
    [[candidate resourceLoader] setDelegate:nil queue:NULL];
    [typed release];
  }
  [loader release];
  nuvela::LogPrint(kLogWarning, __FILE__, __LINE__,
                   "AudioEngine: AVAsset is not readable. May be the file "
                   "type is unknown");
  return nil;
}

- (BOOL)setupAudioReaderWithAsset:(AVAsset*)asset fromStartTime:(int64_t)ms {
  const CMTime duration = asset ? [asset duration] : CMTimeMake(0, 0);
  // A live stream's length is known only at its end: it is read from the
  // start to wherever that is.
  const bool endless = asset && CMTIME_IS_INDEFINITE(duration);
  if (!asset || (duration.timescale == 0 && !endless)) {
    nuvela::LogPrint(kLogWarning, __FILE__, __LINE__,
                     "AudioEngine: Invalid duration: %s", "");
    return NO;
  }
  totalBytesRead_ = 0;
  startTimeMs_ = endless ? 0 : ms;
  totalDurationMs_ = endless ? 0 : RoundHalfAwayMs(duration);
  const CMTimeRange range =
      endless
          ? CMTimeRangeMake(kCMTimeZero, kCMTimeIndefinite)
          : CMTimeRangeFromTimeToTime(
                CMTimeMake(ms * duration.timescale / 1000, duration.timescale),
                duration);
  AVAsset* source = asset;
  if (!isLocalAsset_) {
    AVMutableComposition* composition = [AVMutableComposition composition];
    NSError* error = nil;
    if (![composition insertTimeRange:CMTimeRangeMake(kCMTimeZero, duration)
                              ofAsset:asset
                               atTime:kCMTimeZero
                                error:&error]) {
      nuvela::LogPrint(kLogWarning, __FILE__, __LINE__,
                       "AVMutableComposition insertTimeRange error");
      return NO;
    }
    source = [[composition copy] autorelease];
  }
  AVAssetTrack* track = [[source tracksWithMediaType:AVMediaTypeAudio] lastObject];
  if (!track) {
    nuvela::LogPrint(kLogWarning, __FILE__, __LINE__,
                     "AudioEngine: No Audio track in asset");
    return NO;
  }
  [reader_ cancelReading];
  [reader_ release];
  reader_ = [[AVAssetReader alloc] initWithAsset:source error:NULL];
  [reader_ setTimeRange:range];
  NSDictionary* settings = [NSDictionary
      dictionaryWithObjectsAndKeys:
          [NSNumber numberWithInt:kAudioFormatLinearPCM], AVFormatIDKey,
          [NSNumber numberWithInt:16], AVLinearPCMBitDepthKey,
          [NSNumber numberWithBool:NO], AVLinearPCMIsFloatKey,
          [NSNumber numberWithBool:NO], AVLinearPCMIsBigEndianKey,
          [NSNumber numberWithBool:NO], AVLinearPCMIsNonInterleaved, nil];
  [readerOutput_ release];
  readerOutput_ = [[AVAssetReaderTrackOutput
      assetReaderTrackOutputWithTrack:track
                       outputSettings:settings] retain];
  if ([reader_ canAddOutput:readerOutput_]) {
    [reader_ addOutput:readerOutput_];
    return YES;
  }
  nuvela::LogPrint(kLogWarning, __FILE__, __LINE__,
                   "AudioEngine: Failed to addOutput to reader");
  [readerOutput_ release];
  readerOutput_ = nil;
  return NO;
}

- (void)reportError:(NSString*)message {
  NSError* error = [NSError
      errorWithDomain:NSStringFromClass([self class])
                 code:-1
             userInfo:[NSDictionary
                          dictionaryWithObject:message
                                        forKey:NSLocalizedFailureReasonErrorKey]];
  [delegate_ audioFileReader:self onError:error];
}

- (void)decode {
  (*outputFrame_)->Clear();
  if (!readerOutput_) {
    [self reportError:@"decode error. readerOutput is nil"];
    return;
  }
  for (;;) {
    CMSampleBufferRef buffer = [readerOutput_ copyNextSampleBuffer];
    if (buffer) {
      const BOOL delivered = [self deliverSampleBuffer:buffer];
      CFRelease(buffer);
      if (delivered)
        return;
      continue;  // a buffer that could not be read: on to the next
    }
    if ([reader_ error]) {
      [delegate_ audioFileReader:self onError:[reader_ error]];
      return;
    }
    if ([reader_ status] == AVAssetReaderStatusCompleted &&
        [self isEndAtBeginning]) {
      nuvela::LogPrint(kLogWarning, __FILE__, __LINE__,
                       "reader status is not completed, retry %ld",
                       static_cast<long>(retryCount_));
      if ([self retry])
        return;
      [self reportError:@"decode error"];
      return;
    }
    isReadingCompleted_ = YES;
    [delegate_ audioFileReaderDidComplete:self];
    return;
  }
}

// Converts and delivers one sample buffer; NO when it holds no single
// interleaved audio buffer (skipped rather than delivering the previous
// chunk again).
- (BOOL)deliverSampleBuffer:(CMSampleBufferRef)buffer {
  const AudioStreamBasicDescription* description =
      CMAudioFormatDescriptionGetStreamBasicDescription(
          CMSampleBufferGetFormatDescription(buffer));
  if (!description)
    return NO;
  AudioBufferList list;
  CMBlockBufferRef block = nullptr;
  const OSStatus status = CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
      buffer, nullptr, &list, sizeof(list), nullptr, nullptr, 0, &block);
  if (status != 0 || list.mNumberBuffers != 1) {
    if (block)
      CFRelease(block);
    if (!loggedSkippedBuffer_) {
      loggedSkippedBuffer_ = YES;
      nuvela::LogPrint(kLogWarning, __FILE__, __LINE__,
                       "AudioEngine: skipped a sample buffer without exactly "
                       "one audio buffer");
    }
    return NO;
  }
  nuvela::AudioFrame* input = inputFrame_->get();
  input->SetData(list.mBuffers[0].mData, list.mBuffers[0].mDataByteSize);
  input->set_sample_rate(static_cast<int32_t>(description->mSampleRate));
  input->set_channels(static_cast<int32_t>(description->mChannelsPerFrame));
  input->set_timestamp(static_cast<uint32_t>(
      RoundHalfAwayMs(CMSampleBufferGetPresentationTimeStamp(buffer))));
  CFRelease(block);
  // Concatenated streams (an MP3 made of parts at different rates) change
  // format between buffers: each is converted from its own.
  if (!isResampleInited_ || input->sample_rate() != resampleInRate_ ||
      input->channels() != resampleInChannels_) {
    resampler_->SetFormat(input->sample_rate(), input->channels(), sampleRate_,
                          channels_);
    resampleInRate_ = input->sample_rate();
    resampleInChannels_ = input->channels();
    isResampleInited_ = YES;
  }
  resampler_->Convert(*input, outputFrame_->get());
  totalBytesRead_ += static_cast<int64_t>((*outputFrame_)->size());
  [delegate_ audioFileReader:self didGetAudioData:outputFrame_];
  return YES;
}

@end

// AVFoundation asset reading, CoreMedia sample buffers and times, and the
// MIME-type lookup of MobileCoreServices for Linux, as far as the music
// decoder calls them, by their own names, in Objective-C on GNUstep.
//
//   AVURLAsset* asset = [AVURLAsset URLAssetWithURL:url options:nil];
//   AVAssetTrack* track =
//       [[asset tracksWithMediaType:AVMediaTypeAudio] lastObject];
//   AVAssetReader* reader = [AVAssetReader assetReaderWithAsset:asset
//                                                         error:NULL];
//   AVAssetReaderTrackOutput* output = [AVAssetReaderTrackOutput
//       assetReaderTrackOutputWithTrack:track outputSettings:settings];
//   [reader addOutput:output];
//   [reader startReading];
//   CMSampleBufferRef buffer = [output copyNextSampleBuffer];  // or NULL
//   CFRelease(buffer);
//
// How it differs from the platform:
// - Decoding is libavformat + libavcodec + libswresample. Sources are file
//   URLs, http(s) URLs and URLs of any other scheme served by the asset's
//   resource-loader delegate; rtmp and rtsp are not read. libavformat reads
//   only through this stand-in (files, ranged requests of the SDK's HTTP
//   client, or loading requests); its own protocols stay off.
// - A file is readable when its name has an extension and its bytes probe
//   as audio (the device picks the decoder by extension; here the bytes
//   decide which). A loader-served asset is readable when its declared
//   content type's container is what the bytes probe as; besides the
//   AVFileType constants, "public.aac-audio" (ADTS), "org.xiph.ogg",
//   "org.xiph.flac" and "org.matroska.mkv" are declared types.
// - Track outputs deliver only 16-bit little-endian interleaved linear PCM
//   at the stream's own rate and channel count; any other settings are
//   refused by canAddOutput:.
// - A reader's range that reaches the asset's duration reads every sample
//   the decoder gives, which may pass that duration (an AAC encoder's
//   priming and padding); an Ogg Vorbis stream ends at its last granule
//   position. A range starting past the end reads nothing.
// - An AVMutableComposition holds one inserted range of one asset.
// - Loading requests reach the delegate on its queue; the asking thread
//   waits for finishLoading (at most 30 s). Times in CMTime are exact
//   integers; no epochs; an invalid time has flags 0, and the one
//   indefinite time is a stream's duration (kCMTimeIndefinite), as the
//   platform reports a live stream's.
// - CMSampleBufferRef and CMBlockBufferRef are released with the CFRelease
//   overloads below, not with CoreFoundation's own.
// - Thread safety: an asset may be read by several readers in turn; a
//   reader and its output are used by one thread at a time.
#ifndef PLATFORM_AV_FOUNDATION_AV_FOUNDATION_H_
#define PLATFORM_AV_FOUNDATION_AV_FOUNDATION_H_

#import <Foundation/Foundation.h>

#include <stddef.h>
#include <stdint.h>

#include "platform/core_foundation/cf_string.h"
#include "platform/dispatch/dispatch.h"

// --- CoreMedia times -------------------------------------------------------

typedef int64_t CMTimeValue;
typedef int32_t CMTimeScale;
typedef int32_t OSStatus;
typedef double Float64;

typedef struct {
  CMTimeValue value;
  CMTimeScale timescale;
  uint32_t flags;
  int64_t epoch;
} CMTime;

enum { kCMTimeFlags_Valid = 1, kCMTimeFlags_Indefinite = 16 };

typedef enum {
  kCMTimeRoundingMethod_RoundHalfAwayFromZero = 1,
  kCMTimeRoundingMethod_RoundTowardZero = 2,
} CMTimeRoundingMethod;

typedef struct {
  CMTime start;
  CMTime duration;
} CMTimeRange;

extern const CMTime kCMTimeZero;
// The duration of an asset whose length is known only at its end.
extern const CMTime kCMTimeIndefinite;
#define CMTIME_IS_VALID(time) (((time).flags & kCMTimeFlags_Valid) != 0)
#define CMTIME_IS_INDEFINITE(time) \
  (CMTIME_IS_VALID(time) && ((time).flags & kCMTimeFlags_Indefinite) != 0)

CMTime CMTimeMake(int64_t value, int32_t timescale);
// |time| in |timescale| units, rounded by |method|.
CMTime CMTimeConvertScale(CMTime time, int32_t timescale,
                          CMTimeRoundingMethod method);
double CMTimeGetSeconds(CMTime time);
CMTimeRange CMTimeRangeMake(CMTime start, CMTime duration);
CMTimeRange CMTimeRangeFromTimeToTime(CMTime start, CMTime end);

// --- CoreMedia sample buffers ---------------------------------------------

typedef struct {
  Float64 mSampleRate;
  uint32_t mFormatID;
  uint32_t mFormatFlags;
  uint32_t mBytesPerPacket;
  uint32_t mFramesPerPacket;
  uint32_t mBytesPerFrame;
  uint32_t mChannelsPerFrame;
  uint32_t mBitsPerChannel;
  uint32_t mReserved;
} AudioStreamBasicDescription;

typedef struct {
  uint32_t mNumberChannels;
  uint32_t mDataByteSize;
  void* mData;
} AudioBuffer;

typedef struct {
  uint32_t mNumberBuffers;
  AudioBuffer mBuffers[1];
} AudioBufferList;

enum { kAudioFormatLinearPCM = 0x6c70636d };  // 'lpcm'
enum { kCMSampleBufferError_ArrayTooSmall = -12737 };

typedef struct opaqueCMSampleBuffer* CMSampleBufferRef;
typedef struct opaqueCMSampleBuffer* CMBlockBufferRef;
typedef const struct opaqueCMSampleBuffer* CMAudioFormatDescriptionRef;
typedef CMAudioFormatDescriptionRef CMFormatDescriptionRef;

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sb);
const AudioStreamBasicDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    CMAudioFormatDescriptionRef description);
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sb);
// Fills |list| (of |list_size| bytes) and retains the bytes in |*block|
// (release it with CFRelease). A buffer of more audio buffers than |list|
// holds gives kCMSampleBufferError_ArrayTooSmall and the size needed.
OSStatus CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
    CMSampleBufferRef sb,
    size_t* list_size_needed,
    AudioBufferList* list,
    size_t list_size,
    CFAllocatorRef structure_allocator,
    CFAllocatorRef memory_allocator,
    uint32_t flags,
    CMBlockBufferRef* block);

// Releases a sample buffer or a retained block buffer.
void CFRelease(CMSampleBufferRef buffer);

// --- MobileCoreServices ----------------------------------------------------

extern const CFStringRef kUTTagClassMIMEType;
// The type identifier of a MIME type ("audio/mpeg" -> "public.mp3"), or NULL.
CFStringRef UTTypeCreatePreferredIdentifierForTag(CFStringRef tag_class,
                                                  CFStringRef tag,
                                                  CFStringRef conforming_to);

// --- AVFoundation ----------------------------------------------------------

extern NSString* const AVMediaTypeAudio;
extern NSString* const AVURLAssetPreferPreciseDurationAndTimingKey;
extern NSString* const AVFileTypeMPEGLayer3;
extern NSString* const AVFileTypeAppleM4A;
extern NSString* const AVFileTypeMPEG4;
extern NSString* const AVFileTypeWAVE;
extern NSString* const AVFileTypeAC3;
extern NSString* const AVFormatIDKey;
extern NSString* const AVLinearPCMBitDepthKey;
extern NSString* const AVLinearPCMIsFloatKey;
extern NSString* const AVLinearPCMIsBigEndianKey;
extern NSString* const AVLinearPCMIsNonInterleaved;
extern NSString* const AVFoundationErrorDomain;

@class AVAssetResourceLoader;
@class AVAssetResourceLoadingRequest;

@interface AVAssetTrack : NSObject {
 @public
  int streamIndex_;
}
- (NSString*)mediaType;
@end

@interface AVAsset : NSObject {
 @public
  void* state_;  // the source and what probing found
}
+ (instancetype)assetWithURL:(NSURL*)url;
- (CMTime)duration;
- (NSArray*)tracksWithMediaType:(NSString*)mediaType;
- (BOOL)isReadable;
@end

@interface AVURLAsset : AVAsset
+ (instancetype)URLAssetWithURL:(NSURL*)url options:(NSDictionary*)options;
- (instancetype)initWithURL:(NSURL*)url options:(NSDictionary*)options;
- (NSURL*)URL;
- (AVAssetResourceLoader*)resourceLoader;
@end

@interface AVMutableComposition : AVAsset <NSCopying>
+ (instancetype)composition;
- (BOOL)insertTimeRange:(CMTimeRange)range
                ofAsset:(AVAsset*)asset
                 atTime:(CMTime)start
                  error:(NSError**)error;
@end

@protocol AVAssetResourceLoaderDelegate <NSObject>
@optional
- (BOOL)resourceLoader:(AVAssetResourceLoader*)loader
    shouldWaitForLoadingOfRequestedResource:
        (AVAssetResourceLoadingRequest*)request;
- (void)resourceLoader:(AVAssetResourceLoader*)loader
    didCancelLoadingRequest:(AVAssetResourceLoadingRequest*)request;
@end

@interface AVAssetResourceLoader : NSObject {
 @public
  id delegate_;  // weak
  dispatch_queue_t queue_;
}
- (void)setDelegate:(id<AVAssetResourceLoaderDelegate>)delegate
              queue:(dispatch_queue_t)queue;
- (id<AVAssetResourceLoaderDelegate>)delegate;
@end

@interface AVAssetResourceLoadingContentInformationRequest : NSObject {
 @public
  NSString* contentType_;
  long long contentLength_;
  BOOL byteRangeAccessSupported_;
}
- (NSString*)contentType;
- (void)setContentType:(NSString*)type;
- (long long)contentLength;
- (void)setContentLength:(long long)length;
- (BOOL)isByteRangeAccessSupported;
- (void)setByteRangeAccessSupported:(BOOL)supported;
@end

@interface AVAssetResourceLoadingDataRequest : NSObject {
 @public
  long long requestedOffset_;
  NSInteger requestedLength_;
  NSMutableData* received_;
}
- (long long)requestedOffset;
- (NSInteger)requestedLength;
- (BOOL)requestsAllDataToEndOfResource;
- (void)respondWithData:(NSData*)data;
@end

@interface AVAssetResourceLoadingRequest : NSObject {
 @public
  NSURLRequest* request_;
  AVAssetResourceLoadingContentInformationRequest* information_;
  AVAssetResourceLoadingDataRequest* data_;
  NSError* error_;
  BOOL finished_;
  NSCondition* condition_;
}
- (NSURLRequest*)request;
// Null unless the loader asks for the content type and length.
- (AVAssetResourceLoadingContentInformationRequest*)contentInformationRequest;
- (AVAssetResourceLoadingDataRequest*)dataRequest;
- (void)finishLoading;
- (void)finishLoadingWithError:(NSError*)error;
- (BOOL)isFinished;
@end

typedef NS_ENUM(NSInteger, AVAssetReaderStatus) {
  AVAssetReaderStatusUnknown = 0,
  AVAssetReaderStatusReading = 1,
  AVAssetReaderStatusCompleted = 2,
  AVAssetReaderStatusFailed = 3,
  AVAssetReaderStatusCancelled = 4,
};

@class AVAssetReaderTrackOutput;

@interface AVAssetReader : NSObject {
 @public
  AVAsset* asset_;
  CMTimeRange timeRange_;
  AVAssetReaderTrackOutput* output_;
  AVAssetReaderStatus status_;
  NSError* error_;
  void* session_;
  int buffersDelivered_;
  int endAfterBuffers_;
}
+ (instancetype)assetReaderWithAsset:(AVAsset*)asset error:(NSError**)error;
- (instancetype)initWithAsset:(AVAsset*)asset error:(NSError**)error;
- (AVAsset*)asset;
- (CMTimeRange)timeRange;
- (void)setTimeRange:(CMTimeRange)range;
- (BOOL)canAddOutput:(AVAssetReaderTrackOutput*)output;
- (void)addOutput:(AVAssetReaderTrackOutput*)output;
- (BOOL)startReading;
- (void)cancelReading;
- (AVAssetReaderStatus)status;
- (NSError*)error;
@end

@interface AVAssetReaderTrackOutput : NSObject {
 @public
  AVAssetTrack* track_;
  NSDictionary* settings_;
  AVAssetReader* reader_;  // weak
}
+ (instancetype)assetReaderTrackOutputWithTrack:(AVAssetTrack*)track
                                 outputSettings:(NSDictionary*)settings;
- (CMSampleBufferRef)copyNextSampleBuffer;
@end

// Test hooks, process-wide (readers are made deep inside the decoder):
// the next |readers| readers started complete after |buffers| sample
// buffers each, as a stream cut short would; and every |nth| sample buffer
// (0: none) of readers started from now on reports two audio buffers.
void AVAssetReaderEndEarlyForTesting(int buffers, int readers);
void AVAssetReaderSplitBuffersForTesting(int nth);

#endif  // PLATFORM_AV_FOUNDATION_AV_FOUNDATION_H_

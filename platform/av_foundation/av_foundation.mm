#import "platform/av_foundation/av_foundation.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/strings/sys_string_conversions.h"
#include "base/strings/sys_string_conversions_objc.h"
#include "platform/av_foundation/internal/byte_source.h"
#include "platform/av_foundation/internal/media_decode_session.h"

using nuvela::av_standin::ByteSource;
using nuvela::av_standin::MediaDecodeSession;
using nuvela::av_standin::PcmChunk;

// --- CoreMedia times -------------------------------------------------------

const CMTime kCMTimeZero = {0, 1, kCMTimeFlags_Valid, 0};
const CMTime kCMTimeIndefinite = {
    0, 0, kCMTimeFlags_Valid | kCMTimeFlags_Indefinite, 0};

CMTime CMTimeMake(int64_t value, int32_t timescale) {
  CMTime time = {value, timescale,
                 timescale > 0 ? static_cast<uint32_t>(kCMTimeFlags_Valid) : 0u, 0};
  return time;
}

CMTime CMTimeConvertScale(CMTime time, int32_t timescale,
                          CMTimeRoundingMethod method) {
  if (time.timescale <= 0 || timescale <= 0)
    return CMTimeMake(0, 0);
  const __int128 scaled = static_cast<__int128>(time.value) * timescale;
  __int128 value = scaled / time.timescale;
  const __int128 rest = scaled % time.timescale;
  if (method == kCMTimeRoundingMethod_RoundHalfAwayFromZero && rest != 0) {
    const __int128 twice = (rest < 0 ? -rest : rest) * 2;
    if (twice >= time.timescale)
      value += scaled < 0 ? -1 : 1;
  }
  return CMTimeMake(static_cast<int64_t>(value), timescale);
}

double CMTimeGetSeconds(CMTime time) {
  return time.timescale > 0
             ? static_cast<double>(time.value) / time.timescale
             : 0.0;
}

CMTimeRange CMTimeRangeMake(CMTime start, CMTime duration) {
  CMTimeRange range = {start, duration};
  return range;
}

CMTimeRange CMTimeRangeFromTimeToTime(CMTime start, CMTime end) {
  if (start.timescale <= 0 || end.timescale <= 0)
    return CMTimeRangeMake(start, CMTimeMake(0, 0));
  // In the end's timescale, which the decoder uses for both.
  const CMTime begin = CMTimeConvertScale(
      start, end.timescale, kCMTimeRoundingMethod_RoundHalfAwayFromZero);
  return CMTimeRangeMake(begin, CMTimeMake(end.value - begin.value,
                                           end.timescale));
}

namespace {

int64_t TimeToMicroseconds(CMTime time) {
  if (time.timescale <= 0)
    return 0;
  return static_cast<int64_t>(static_cast<__int128>(time.value) * 1000000 /
                              time.timescale);
}

using base::CFStringToUtf8;
using base::NSStringToUtf8;

std::atomic<int> g_end_after_buffers{-1};
std::atomic<int> g_end_early_readers{0};
std::atomic<int> g_split_every_nth{0};

}  // namespace

// --- CoreMedia sample buffers ---------------------------------------------

struct opaqueCMSampleBuffer {
  std::atomic<int> references{1};
  std::vector<uint8_t> bytes;
  AudioStreamBasicDescription description;
  CMTime pts;
  uint32_t buffer_count = 1;
};

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sb) {
  return sb;
}

const AudioStreamBasicDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    CMAudioFormatDescriptionRef description) {
  return description ? &description->description : nullptr;
}

CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sb) {
  return sb ? sb->pts : CMTimeMake(0, 0);
}

OSStatus CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
    CMSampleBufferRef sb,
    size_t* list_size_needed,
    AudioBufferList* list,
    size_t list_size,
    CFAllocatorRef,
    CFAllocatorRef,
    uint32_t,
    CMBlockBufferRef* block) {
  if (!sb)
    return -12731;  // kCMSampleBufferError_RequiredParameterMissing
  const size_t needed =
      sizeof(AudioBufferList) + (sb->buffer_count - 1) * sizeof(AudioBuffer);
  if (list_size_needed)
    *list_size_needed = needed;
  if (!list)
    return 0;
  if (list_size < needed)
    return kCMSampleBufferError_ArrayTooSmall;
  list->mNumberBuffers = sb->buffer_count;
  const size_t per_buffer = sb->bytes.size() / sb->buffer_count;
  for (uint32_t i = 0; i < sb->buffer_count; ++i) {
    list->mBuffers[i].mNumberChannels =
        sb->buffer_count == 1 ? sb->description.mChannelsPerFrame : 1;
    list->mBuffers[i].mDataByteSize = static_cast<uint32_t>(per_buffer);
    list->mBuffers[i].mData = sb->bytes.data() + i * per_buffer;
  }
  if (block) {
    sb->references.fetch_add(1);
    *block = sb;
  }
  return 0;
}

void CFRelease(CMSampleBufferRef buffer) {
  if (buffer && buffer->references.fetch_sub(1) == 1)
    delete buffer;
}

// --- MobileCoreServices ----------------------------------------------------

const CFStringRef kUTTagClassMIMEType =
    CFStringMakeConstantString("public.mime-type");

CFStringRef UTTypeCreatePreferredIdentifierForTag(CFStringRef tag_class,
                                                  CFStringRef tag,
                                                  CFStringRef) {
  if (!tag_class || !tag || CFStringToUtf8(tag_class) != "public.mime-type")
    return nullptr;
  static const struct {
    const char* mime;
    const char* type;
  } kTypes[] = {
      {"audio/mpeg", "public.mp3"},
      {"audio/mp3", "public.mp3"},
      {"audio/mpeg3", "public.mp3"},
      {"audio/x-mpeg-3", "public.mp3"},
      {"audio/mp4", "public.mpeg-4-audio"},
      {"audio/m4a", "com.apple.m4a-audio"},
      {"audio/x-m4a", "com.apple.m4a-audio"},
      {"video/mp4", "public.mpeg-4"},
      {"audio/aac", "public.aac-audio"},
      {"audio/x-aac", "public.aac-audio"},
      {"audio/aacp", "public.aac-audio"},
      {"audio/wav", "com.microsoft.waveform-audio"},
      {"audio/x-wav", "com.microsoft.waveform-audio"},
      {"audio/vnd.wave", "com.microsoft.waveform-audio"},
  };
  std::string mime = CFStringToUtf8(tag);
  const size_t parameters = mime.find(';');
  if (parameters != std::string::npos)
    mime.resize(parameters);
  for (const auto& entry : kTypes) {
    if (strcasecmp(entry.mime, mime.c_str()) == 0) {
      return CFStringCreateWithBytes(
          kCFAllocatorDefault, reinterpret_cast<const UInt8*>(entry.type),
          static_cast<CFIndex>(strlen(entry.type)), kCFStringEncodingUTF8,
          false);
    }
  }
  return nullptr;
}

// --- AVFoundation ----------------------------------------------------------

NSString* const AVMediaTypeAudio = @"soun";
NSString* const AVURLAssetPreferPreciseDurationAndTimingKey =
    @"AVURLAssetPreferPreciseDurationAndTimingKey";
NSString* const AVFileTypeMPEGLayer3 = @"public.mp3";
NSString* const AVFileTypeAppleM4A = @"com.apple.m4a-audio";
NSString* const AVFileTypeMPEG4 = @"public.mpeg-4";
NSString* const AVFileTypeWAVE = @"com.microsoft.waveform-audio";
NSString* const AVFileTypeAC3 = @"public.ac3-audio";
NSString* const AVFormatIDKey = @"AVFormatIDKey";
NSString* const AVLinearPCMBitDepthKey = @"AVLinearPCMBitDepthKey";
NSString* const AVLinearPCMIsFloatKey = @"AVLinearPCMIsFloatKey";
NSString* const AVLinearPCMIsBigEndianKey = @"AVLinearPCMIsBigEndianKey";
NSString* const AVLinearPCMIsNonInterleaved = @"AVLinearPCMIsNonInterleaved";
NSString* const AVFoundationErrorDomain = @"AVFoundationErrorDomain";

void AVAssetReaderEndEarlyForTesting(int buffers, int readers) {
  g_end_after_buffers.store(buffers);
  g_end_early_readers.store(readers);
}

void AVAssetReaderSplitBuffersForTesting(int nth) {
  g_split_every_nth.store(nth);
}

namespace {

// How long a reading thread waits for the resource loader's delegate.
constexpr double kLoadingWaitSeconds = 30.0;
// Bytes asked of the loader per data request; of a stream without a
// length, fewer, so that what a slow live stream sends is decoded as it
// comes (4 KiB is a second of 32 kbit/s) rather than once a block is full.
constexpr long long kLoaderRangeBytes = 65536;
constexpr long long kLoaderStreamRangeBytes = 4096;
// Answers cut by an error are read on from where they stopped, until this
// many in a row each brought less than kLoaderCutProgressBytes.
constexpr int kLoaderMaxWeakCuts = 3;
constexpr long long kLoaderCutProgressBytes = 16384;

// The container a declared type must turn out to be.
std::string DemuxerForType(const std::string& type) {
  if (type == "public.mp3")
    return "mp3";
  if (type == "com.apple.m4a-audio" || type == "public.mpeg-4" ||
      type == "public.mpeg-4-audio")
    return "mov,mp4,m4a,3gp,3g2,mj2";
  if (type == "public.aac-audio")
    return "aac";
  if (type == "com.microsoft.waveform-audio")
    return "wav";
  if (type == "org.xiph.ogg")
    return "ogg";
  if (type == "org.xiph.flac")
    return "flac";
  if (type == "org.matroska.mkv")
    return "matroska,webm";
  return std::string();
}

struct LoadingCall {
  AVAssetResourceLoader* loader;
  AVAssetResourceLoadingRequest* request;
};

void CallDelegate(void* context) {
  auto* call = static_cast<LoadingCall*>(context);
  NSAutoreleasePool* pool = [NSAutoreleasePool new];
  id delegate = call->loader->delegate_;
  BOOL waits = NO;
  if ([delegate respondsToSelector:@selector(resourceLoader:
                                       shouldWaitForLoadingOfRequestedResource:)]) {
    waits = [delegate resourceLoader:call->loader
        shouldWaitForLoadingOfRequestedResource:call->request];
  }
  if (!waits && ![call->request isFinished]) {
    [call->request
        finishLoadingWithError:[NSError errorWithDomain:AVFoundationErrorDomain
                                                   code:-11800
                                               userInfo:nil]];
  }
  [call->request release];
  [call->loader release];
  [pool release];
  delete call;
}

// Reads through the asset's resource-loader delegate, one loading request
// per 64 KiB.
class LoaderSource : public ByteSource {
 public:
  LoaderSource(AVAssetResourceLoader* loader, NSURL* url)
      : loader_([loader retain]), url_([url retain]) {}
  ~LoaderSource() override {
    [url_ release];
    [loader_ release];
  }

  // The first request: content type and length with the first two bytes.
  bool LoadInformation() {
    if (informed_)
      return !content_type_.empty();
    informed_ = true;
    NSData* data = nil;
    bool failed = false;
    AVAssetResourceLoadingRequest* request = Issue(0, 2, true, &data, &failed);
    if (request && failed) {
      [request release];
      return false;
    }
    if (!request)
      return false;
    AVAssetResourceLoadingContentInformationRequest* info =
        request->information_;
    content_type_ = NSStringToUtf8(info->contentType_);
    size_ = info->contentLength_ > 0 ? info->contentLength_ : -1;
    announced_length_ = size_ >= 0;
    ranges_ = info->byteRangeAccessSupported_;
    [request release];
    return !content_type_.empty();
  }
  const std::string& content_type() const { return content_type_; }

  int64_t Read(int64_t offset, uint8_t* destination, int64_t length) override {
    if (offset < 0 || length < 0)
      return -1;
    if (size_ >= 0 && offset >= size_)
      return 0;
    if (offset < block_start_ ||
        offset >= block_start_ + static_cast<int64_t>(block_.size())) {
      if (weak_cuts_ >= kLoaderMaxWeakCuts)
        return -1;
      long long want =
          announced_length_ ? kLoaderRangeBytes : kLoaderStreamRangeBytes;
      if (size_ >= 0)
        want = std::min<long long>(want, size_ - offset);
      NSData* data = nil;
      bool failed = false;
      AVAssetResourceLoadingRequest* request =
          Issue(offset, want, false, &data, &failed);
      if (!request)
        return -1;
      [request release];
      if ([data length] == 0)
        return failed ? -1 : 0;
      // A short answer ends the resource there, whatever length was
      // announced (a lying "Content-Range" must not keep the reader asking);
      // one cut by an error is read, and the next read asks on from there.
      if (!failed && static_cast<long long>([data length]) < want)
        size_ = offset + static_cast<int64_t>([data length]);
      if (!failed ||
          static_cast<long long>([data length]) >= kLoaderCutProgressBytes)
        weak_cuts_ = failed ? 1 : 0;
      else
        ++weak_cuts_;
      const uint8_t* bytes = static_cast<const uint8_t*>([data bytes]);
      block_.assign(bytes, bytes + [data length]);
      block_start_ = offset;
    }
    const int64_t n = std::min<int64_t>(
        length, static_cast<int64_t>(block_.size()) - (offset - block_start_));
    memcpy(destination, block_.data() + (offset - block_start_),
           static_cast<size_t>(n));
    return n;
  }
  int64_t Size() override { return size_; }
  // Without ranges and without a length, only reading on is cheap.
  bool Seekable() override { return ranges_ || size_ >= 0; }

 private:
  // A finished request (retained) with its data, or null on an error
  // before any data. An error after some data (|failed|) keeps that data.
  AVAssetResourceLoadingRequest* Issue(long long offset,
                                       long long length,
                                       bool information,
                                       NSData** data,
                                       bool* failed) {
    *failed = false;
    if (!loader_->delegate_ || !loader_->queue_)
      return nullptr;
    AVAssetResourceLoadingRequest* request =
        [[AVAssetResourceLoadingRequest alloc] init];
    request->request_ = [[NSURLRequest alloc] initWithURL:url_];
    if (information) {
      request->information_ =
          [[AVAssetResourceLoadingContentInformationRequest alloc] init];
    }
    request->data_ = [[AVAssetResourceLoadingDataRequest alloc] init];
    request->data_->requestedOffset_ = offset;
    request->data_->requestedLength_ = static_cast<NSInteger>(length);
    auto* call = new LoadingCall{[loader_ retain], [request retain]};
    dispatch_async_f(loader_->queue_, call, &CallDelegate);
    NSCondition* condition = request->condition_;
    [condition lock];
    NSDate* deadline = [NSDate dateWithTimeIntervalSinceNow:kLoadingWaitSeconds];
    while (!request->finished_) {
      if (![condition waitUntilDate:deadline])
        break;
    }
    const BOOL finished = request->finished_;
    [condition unlock];
    if (!finished) {
      id delegate = loader_->delegate_;
      if ([delegate respondsToSelector:@selector(resourceLoader:
                                           didCancelLoadingRequest:)])
        [delegate resourceLoader:loader_ didCancelLoadingRequest:request];
      [request release];
      return nullptr;
    }
    if (request->error_) {
      if ([request->data_->received_ length] == 0) {
        [request release];
        return nullptr;
      }
      *failed = true;
    }
    *data = [[request->data_->received_ retain] autorelease];
    return request;
  }

  AVAssetResourceLoader* loader_;
  NSURL* url_;
  bool informed_ = false;
  std::string content_type_;
  int64_t size_ = -1;
  bool announced_length_ = false;
  bool ranges_ = true;
  // Answers in a row cut by an error with little progress.
  int weak_cuts_ = 0;
  std::vector<uint8_t> block_;
  int64_t block_start_ = 0;
};

}  // namespace

@interface AVAssetReader (StandIn)
- (CMSampleBufferRef)nextSampleBuffer;
- (void)failWith:(NSString*)reason;
@end

// What an asset reads and what probing found.
struct AssetState {
  enum Kind { kNone, kFile, kHttp, kLoader, kComposition };
  Kind kind = kNone;
  std::string location;  // path or URL
  // The bytes of an http(s) location, shared by every source made for
  // this asset (the probe's and each reader's), made on first use.
  std::shared_ptr<nuvela::av_standin::HttpResource> http;
  NSURL* url = nil;
  bool precise = false;
  AVAsset* inner = nil;  // the composition's source
  AVAssetResourceLoader* loader = nil;
  bool probed = false;
  bool readable = false;
  std::string demuxer;  // what the bytes turned out to be
  std::vector<int> streams;
  CMTime duration = {0, 0, 0, 0};
};

namespace {

AssetState* StateOf(AVAsset* asset) {
  return static_cast<AssetState*>(asset->state_);
}

// A fresh byte source for |asset|, and the container it must be ("" any).
std::unique_ptr<ByteSource> OpenSource(AVAsset* asset, std::string* demuxer) {
  AssetState* state = StateOf(asset);
  switch (state->kind) {
    case AssetState::kFile:
      return nuvela::av_standin::OpenFileByteSource(state->location);
    case AssetState::kHttp:
      if (!state->http)
        state->http = nuvela::av_standin::NewHttpResource(state->location);
      return nuvela::av_standin::HttpByteSource(state->http);
    case AssetState::kLoader: {
      auto source = std::make_unique<LoaderSource>(state->loader, state->url);
      if (!source->LoadInformation())
        return nullptr;
      *demuxer = DemuxerForType(source->content_type());
      if (demuxer->empty())
        return nullptr;
      return source;
    }
    case AssetState::kComposition:
      return state->inner ? OpenSource(state->inner, demuxer) : nullptr;
    case AssetState::kNone:
      break;
  }
  return nullptr;
}

void Probe(AVAsset* asset) {
  AssetState* state = StateOf(asset);
  if (state->probed)
    return;
  state->probed = true;
  if (state->kind == AssetState::kComposition) {
    if (state->inner) {
      Probe(state->inner);
      AssetState* inner = StateOf(state->inner);
      state->readable = inner->readable;
      state->demuxer = inner->demuxer;
      state->streams = inner->streams;
      state->duration = inner->duration;
    }
    return;
  }
  if (state->kind == AssetState::kFile &&
      [[base::Utf8ToNSString(state->location.data(), state->location.size())
          pathExtension] length] == 0) {
    return;  // the device picks the decoder by the extension
  }
  std::string demuxer;
  std::unique_ptr<ByteSource> source = OpenSource(asset, &demuxer);
  if (!source)
    return;
  MediaDecodeSession session;
  if (!session.Open(std::move(source), demuxer, state->precise))
    return;
  int64_t value = 0;
  int32_t timescale = 0;
  session.Duration(&value, &timescale);
  state->duration =
      timescale > 0 ? CMTimeMake(value, timescale) : kCMTimeIndefinite;
  // A local file that holds no audio (headers only, an empty data chunk,
  // every frame corrupt) is not readable, as a file of no known format is
  // not: its first sample is decoded to know.
  if (state->kind == AssetState::kFile) {
    PcmChunk chunk;
    if (!session.Start(session.audio_streams().back(), 0, -1) ||
        session.Next(&chunk) != MediaDecodeSession::kChunk) {
      return;
    }
  }
  state->streams = session.audio_streams();
  state->demuxer = session.FormatName();
  state->readable = true;
}

}  // namespace

@implementation AVAssetTrack
- (NSString*)mediaType {
  return AVMediaTypeAudio;
}
@end

@implementation AVAsset

+ (instancetype)assetWithURL:(NSURL*)url {
  return [AVURLAsset URLAssetWithURL:url options:nil];
}

- (instancetype)init {
  self = [super init];
  if (self)
    state_ = new AssetState();
  return self;
}

- (void)dealloc {
  AssetState* state = StateOf(self);
  [state->url release];
  [state->inner release];
  [state->loader release];
  delete state;
  [super dealloc];
}

- (CMTime)duration {
  Probe(self);
  return StateOf(self)->duration;
}

- (NSArray*)tracksWithMediaType:(NSString*)mediaType {
  Probe(self);
  NSMutableArray* tracks = [NSMutableArray array];
  if (![mediaType isEqualToString:AVMediaTypeAudio])
    return tracks;
  for (int index : StateOf(self)->streams) {
    AVAssetTrack* track = [[AVAssetTrack alloc] init];
    track->streamIndex_ = index;
    [tracks addObject:track];
    [track release];
  }
  return tracks;
}

- (BOOL)isReadable {
  Probe(self);
  return StateOf(self)->readable;
}

@end

@implementation AVURLAsset

+ (instancetype)URLAssetWithURL:(NSURL*)url options:(NSDictionary*)options {
  return [[[self alloc] initWithURL:url options:options] autorelease];
}

- (instancetype)initWithURL:(NSURL*)url options:(NSDictionary*)options {
  self = [super init];
  if (!self)
    return nil;
  AssetState* state = StateOf(self);
  state->url = [url retain];
  state->precise =
      [[options objectForKey:AVURLAssetPreferPreciseDurationAndTimingKey]
          boolValue];
  state->loader = [[AVAssetResourceLoader alloc] init];
  NSString* scheme = [[url scheme] lowercaseString];
  if ([url isFileURL]) {
    state->kind = AssetState::kFile;
    state->location = NSStringToUtf8([url path]);
  } else if ([scheme isEqualToString:@"http"] ||
             [scheme isEqualToString:@"https"]) {
    state->kind = AssetState::kHttp;
    state->location = NSStringToUtf8([url absoluteString]);
  } else if ([scheme length] > 0 && ![scheme isEqualToString:@"rtmp"] &&
             ![scheme isEqualToString:@"rtsp"]) {
    state->kind = AssetState::kLoader;
    state->location = NSStringToUtf8([url absoluteString]);
  }
  return self;
}

- (NSURL*)URL {
  return StateOf(self)->url;
}

- (AVAssetResourceLoader*)resourceLoader {
  return StateOf(self)->loader;
}

@end

@implementation AVMutableComposition

+ (instancetype)composition {
  AVMutableComposition* composition = [[[self alloc] init] autorelease];
  StateOf(composition)->kind = AssetState::kComposition;
  return composition;
}

- (BOOL)insertTimeRange:(CMTimeRange)range
                ofAsset:(AVAsset*)asset
                 atTime:(CMTime)start
                  error:(NSError**)error {
  AssetState* state = StateOf(self);
  if (!asset || state->inner || ![asset isReadable] || start.value != 0) {
    if (error) {
      *error = [NSError errorWithDomain:AVFoundationErrorDomain
                                   code:-11800
                               userInfo:nil];
    }
    return NO;
  }
  (void)range;
  state->kind = AssetState::kComposition;
  state->inner = [asset retain];
  state->probed = false;
  return YES;
}

- (id)copyWithZone:(NSZone*)zone {
  AVMutableComposition* copy = [[AVMutableComposition allocWithZone:zone] init];
  AssetState* state = StateOf(copy);
  state->kind = AssetState::kComposition;
  state->inner = [StateOf(self)->inner retain];
  return copy;
}

@end

@implementation AVAssetResourceLoader

- (void)dealloc {
  if (queue_)
    dispatch_release(queue_);
  [super dealloc];
}

- (void)setDelegate:(id<AVAssetResourceLoaderDelegate>)delegate
              queue:(dispatch_queue_t)queue {
  if (queue)
    dispatch_retain(queue);
  if (queue_)
    dispatch_release(queue_);
  queue_ = queue;
  delegate_ = delegate;
}

- (id<AVAssetResourceLoaderDelegate>)delegate {
  return delegate_;
}

@end

@implementation AVAssetResourceLoadingContentInformationRequest
- (void)dealloc {
  [contentType_ release];
  [super dealloc];
}
- (NSString*)contentType {
  return contentType_;
}
- (void)setContentType:(NSString*)type {
  [contentType_ autorelease];
  contentType_ = [type copy];
}
- (long long)contentLength {
  return contentLength_;
}
- (void)setContentLength:(long long)length {
  contentLength_ = length;
}
- (BOOL)isByteRangeAccessSupported {
  return byteRangeAccessSupported_;
}
- (void)setByteRangeAccessSupported:(BOOL)supported {
  byteRangeAccessSupported_ = supported;
}
@end

@implementation AVAssetResourceLoadingDataRequest
- (instancetype)init {
  self = [super init];
  if (self)
    received_ = [[NSMutableData alloc] init];
  return self;
}
- (void)dealloc {
  [received_ release];
  [super dealloc];
}
- (long long)requestedOffset {
  return requestedOffset_;
}
- (NSInteger)requestedLength {
  return requestedLength_;
}
- (BOOL)requestsAllDataToEndOfResource {
  return NO;
}
- (void)respondWithData:(NSData*)data {
  // More than was asked for is the delegate's fault; keep what was asked.
  const NSUInteger room =
      requestedLength_ > static_cast<NSInteger>([received_ length])
          ? static_cast<NSUInteger>(requestedLength_) - [received_ length]
          : 0;
  const NSUInteger n = std::min<NSUInteger>(room, [data length]);
  [received_ appendBytes:[data bytes] length:n];
}
@end

@implementation AVAssetResourceLoadingRequest
- (instancetype)init {
  self = [super init];
  if (self)
    condition_ = [[NSCondition alloc] init];
  return self;
}
- (void)dealloc {
  [request_ release];
  [information_ release];
  [data_ release];
  [error_ release];
  [condition_ release];
  [super dealloc];
}
- (NSURLRequest*)request {
  return request_;
}
- (AVAssetResourceLoadingContentInformationRequest*)contentInformationRequest {
  return information_;
}
- (AVAssetResourceLoadingDataRequest*)dataRequest {
  return data_;
}
- (void)finishLoading {
  [condition_ lock];
  finished_ = YES;
  [condition_ broadcast];
  [condition_ unlock];
}
- (void)finishLoadingWithError:(NSError*)error {
  [condition_ lock];
  if (!finished_) {
    error_ = [(error ? error
                     : [NSError errorWithDomain:AVFoundationErrorDomain
                                           code:-11800
                                       userInfo:nil]) retain];
    finished_ = YES;
  }
  [condition_ broadcast];
  [condition_ unlock];
}
- (BOOL)isFinished {
  [condition_ lock];
  const BOOL finished = finished_;
  [condition_ unlock];
  return finished;
}
@end

@implementation AVAssetReader

+ (instancetype)assetReaderWithAsset:(AVAsset*)asset error:(NSError**)error {
  return [[[self alloc] initWithAsset:asset error:error] autorelease];
}

- (instancetype)initWithAsset:(AVAsset*)asset error:(NSError**)error {
  self = [super init];
  if (!self)
    return nil;
  if (!asset) {
    if (error) {
      *error = [NSError errorWithDomain:AVFoundationErrorDomain
                                   code:-11800
                               userInfo:nil];
    }
    [self release];
    return nil;
  }
  asset_ = [asset retain];
  timeRange_ = CMTimeRangeMake(kCMTimeZero, [asset duration]);
  endAfterBuffers_ = -1;
  return self;
}

- (void)dealloc {
  delete static_cast<MediaDecodeSession*>(session_);
  [output_ release];
  [error_ release];
  [asset_ release];
  [super dealloc];
}

- (AVAsset*)asset {
  return asset_;
}
- (CMTimeRange)timeRange {
  return timeRange_;
}
- (void)setTimeRange:(CMTimeRange)range {
  timeRange_ = range;
}

- (BOOL)canAddOutput:(AVAssetReaderTrackOutput*)output {
  if (!output || output_ || status_ != AVAssetReaderStatusUnknown)
    return NO;
  NSDictionary* settings = output->settings_;
  return [[settings objectForKey:AVFormatIDKey] intValue] ==
             kAudioFormatLinearPCM &&
         [[settings objectForKey:AVLinearPCMBitDepthKey] intValue] == 16 &&
         ![[settings objectForKey:AVLinearPCMIsFloatKey] boolValue] &&
         ![[settings objectForKey:AVLinearPCMIsBigEndianKey] boolValue] &&
         ![[settings objectForKey:AVLinearPCMIsNonInterleaved] boolValue];
}

- (void)addOutput:(AVAssetReaderTrackOutput*)output {
  if (![self canAddOutput:output])
    return;
  output_ = [output retain];
  output->reader_ = self;
}

- (void)failWith:(NSString*)reason {
  status_ = AVAssetReaderStatusFailed;
  [error_ release];
  error_ = [[NSError alloc]
      initWithDomain:AVFoundationErrorDomain
                code:-11800
            userInfo:[NSDictionary dictionaryWithObject:reason
                                                 forKey:NSLocalizedDescriptionKey]];
}

- (BOOL)startReading {
  if (status_ != AVAssetReaderStatusUnknown || !output_)
    return NO;
  std::string demuxer;
  std::unique_ptr<ByteSource> source = OpenSource(asset_, &demuxer);
  auto session = std::make_unique<MediaDecodeSession>();
  const int64_t start_us = TimeToMicroseconds(timeRange_.start);
  // A range to the asset's end reads to the last sample the stream holds,
  // whatever the header's duration (rounded, or without the encoder's
  // delay) says; one that ends before its start reads nothing.
  int64_t end_us = -1;
  const CMTime length = [asset_ duration];
  if (timeRange_.duration.timescale > 0 && timeRange_.start.timescale > 0 &&
      length.timescale > 0 && !CMTIME_IS_INDEFINITE(length)) {
    const __int128 range_end =
        (static_cast<__int128>(timeRange_.start.value) *
             timeRange_.duration.timescale +
         static_cast<__int128>(timeRange_.duration.value) *
             timeRange_.start.timescale) *
        length.timescale;
    const __int128 asset_end = static_cast<__int128>(length.value) *
                               timeRange_.start.timescale *
                               timeRange_.duration.timescale;
    if (range_end < asset_end) {
      end_us = std::max<int64_t>(
          start_us, start_us + TimeToMicroseconds(timeRange_.duration));
    }
  }
  if (!source || !session->Open(std::move(source), demuxer, false) ||
      !session->Start(output_->track_->streamIndex_, start_us, end_us)) {
    [self failWith:@"The asset cannot be read."];
    return NO;
  }
  session_ = session.release();
  status_ = AVAssetReaderStatusReading;
  int readers = g_end_early_readers.load();
  while (readers > 0 &&
         !g_end_early_readers.compare_exchange_weak(readers, readers - 1)) {
  }
  if (readers > 0)
    endAfterBuffers_ = g_end_after_buffers.load();
  return YES;
}

- (void)cancelReading {
  if (status_ == AVAssetReaderStatusReading ||
      status_ == AVAssetReaderStatusUnknown)
    status_ = AVAssetReaderStatusCancelled;
  delete static_cast<MediaDecodeSession*>(session_);
  session_ = nullptr;
}

- (AVAssetReaderStatus)status {
  return status_;
}

- (NSError*)error {
  return error_;
}

- (CMSampleBufferRef)nextSampleBuffer {
  if (status_ != AVAssetReaderStatusReading || !session_)
    return nullptr;
  if (endAfterBuffers_ >= 0 && buffersDelivered_ >= endAfterBuffers_) {
    status_ = AVAssetReaderStatusCompleted;
    return nullptr;
  }
  auto* session = static_cast<MediaDecodeSession*>(session_);
  PcmChunk chunk;
  switch (session->Next(&chunk)) {
    case MediaDecodeSession::kEnd:
      status_ = AVAssetReaderStatusCompleted;
      return nullptr;
    case MediaDecodeSession::kError:
      [self failWith:base::Utf8ToNSString(session->error().data(),
                                          session->error().size())
                         ?: @"undecodable media"];
      return nullptr;
    case MediaDecodeSession::kChunk:
      break;
  }
  ++buffersDelivered_;
  auto* buffer = new opaqueCMSampleBuffer();
  buffer->bytes = std::move(chunk.bytes);
  AudioStreamBasicDescription& d = buffer->description;
  memset(&d, 0, sizeof(d));
  d.mSampleRate = chunk.sample_rate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = 0xC;  // signed integer, packed
  d.mChannelsPerFrame = static_cast<uint32_t>(chunk.channels);
  d.mBitsPerChannel = 16;
  d.mBytesPerFrame = d.mChannelsPerFrame * 2;
  d.mBytesPerPacket = d.mBytesPerFrame;
  d.mFramesPerPacket = 1;
  buffer->pts = CMTimeMake(chunk.pts_us, 1000000);
  const int nth = g_split_every_nth.load();
  if (nth > 0 && buffersDelivered_ % nth == 0)
    buffer->buffer_count = 2;
  return buffer;
}

@end

@implementation AVAssetReaderTrackOutput

+ (instancetype)assetReaderTrackOutputWithTrack:(AVAssetTrack*)track
                                 outputSettings:(NSDictionary*)settings {
  AVAssetReaderTrackOutput* output = [[[self alloc] init] autorelease];
  output->track_ = [track retain];
  output->settings_ = [settings copy];
  return output;
}

- (void)dealloc {
  [track_ release];
  [settings_ release];
  [super dealloc];
}

- (CMSampleBufferRef)copyNextSampleBuffer {
  return reader_ ? [reader_ nextSampleBuffer] : nullptr;
}

@end

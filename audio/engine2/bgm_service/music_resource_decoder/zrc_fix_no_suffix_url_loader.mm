#import "audio/engine2/bgm_service/music_resource_decoder/zrc_fix_no_suffix_url_loader.h"

#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#import "platform/foundation/ns_url_session.h"

namespace {

// A content-information request waits for at least this many head bytes.
constexpr long long kMinHeadBytes = 16;
// The resource's first bytes are kept up to here as they arrive: the probe
// and the reader after it both start at the first byte.
constexpr long long kHeldBytes = 16 << 20;
// Past them, the stream's latest bytes are kept up to this many.
constexpr long long kWindowBytes = 4 << 20;
// The stream is suspended once it is this far ahead of the furthest
// request, and resumed when it is half as far.
constexpr long long kAheadBytes = 1 << 20;
// A request starting further than this past the stream's position takes a
// stream of its own from its offset, where the server honours ranges.
constexpr long long kReadAhead = 512 << 10;
// A stream cut off before the resource's end is resumed from its first
// missing byte where the server honours ranges, up to this many times since
// one brought kProgressBytes.
constexpr int kMaxResumes = 3;
constexpr long long kProgressBytes = 16 << 10;
// No resource is this long: a request past it (a demuxer seeking past a
// length its header claims) is answered as the end.
constexpr long long kMaxOffset = 1ll << 50;

// Type identifiers of containers the platform decodes that AVFoundation
// names no constant for.
NSString* const kOggType = @"org.xiph.ogg";
NSString* const kFlacType = @"org.xiph.flac";
NSString* const kMatroskaType = @"org.matroska.mkv";
NSString* const kAdtsType = @"public.aac-audio";

NSString* FromCf(CFStringRef text) {
  if (!text)
    return nil;
  const CFIndex length = CFStringGetLength(text);
  CFIndex used = 0;
  CFStringGetBytes(text, CFRangeMake(0, length), kCFStringEncodingUTF8, '?',
                   false, nullptr, 0, &used);
  std::string bytes(static_cast<size_t>(used), '\0');
  CFStringGetBytes(text, CFRangeMake(0, length), kCFStringEncodingUTF8, '?',
                   false, reinterpret_cast<UInt8*>(&bytes[0]), used, nullptr);
  return [[[NSString alloc] initWithBytes:bytes.data()
                                   length:bytes.size()
                                 encoding:NSUTF8StringEncoding] autorelease];
}

// The container the first bytes of a resource announce.
NSString* TypeOfHead(const uint8_t* head, size_t size) {
  auto starts = [&](size_t at, const char* magic, size_t length) {
    return size >= at + length && memcmp(head + at, magic, length) == 0;
  };
  if (starts(0, "OggS", 4))
    return kOggType;
  if (starts(0, "fLaC", 4))
    return kFlacType;
  if (starts(0, "\x1a\x45\xdf\xa3", 4))
    return kMatroskaType;
  if (starts(0, "RIFF", 4) && starts(8, "WAVE", 4))
    return AVFileTypeWAVE;
  if (starts(0, "ID3", 3))
    return AVFileTypeMPEGLayer3;
  // A 12-bit sync word with layer 0 is ADTS; MPEG audio names layer 1..3.
  if (size >= 2 && head[0] == 0xff && (head[1] & 0xf6) == 0xf0)
    return kAdtsType;
  if (starts(4, "ftyp", 4)) {
    // "M4A" as the major brand (8) or a compatible one (16 on), within the
    // box: the bytes after it may be anything, cover art included.
    const size_t box = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) |
                       (size_t{head[2]} << 8) | size_t{head[3]};
    const size_t end = std::min(size, box);
    for (size_t at = 8; at + 4 <= end; at += at == 8 ? 8 : 4) {
      if (memcmp(head + at, "M4A", 3) == 0)
        return AVFileTypeAppleM4A;
    }
    return AVFileTypeMPEG4;
  }
  return AVFileTypeMPEGLayer3;
}

// The type a loader declares for |head| and the response's MIME type.
NSString* ProbeType(NSString* file_type,
                    const uint8_t* head,
                    size_t size,
                    NSString* content_type) {
  if (file_type)
    return file_type;
  if ([content_type hasPrefix:@"audio"] || [content_type hasPrefix:@"video"]) {
    CFStringRef tag = CFStringCreateWithBytes(
        kCFAllocatorDefault,
        reinterpret_cast<const UInt8*>([content_type UTF8String]),
        static_cast<CFIndex>(strlen([content_type UTF8String])),
        kCFStringEncodingUTF8, false);
    CFStringRef type = tag ? UTTypeCreatePreferredIdentifierForTag(
                                 kUTTagClassMIMEType, tag, nullptr)
                           : nullptr;
    NSString* identifier = FromCf(type);
    if (type)
      CFRelease(type);
    if (tag)
      CFRelease(tag);
    if (identifier)
      return identifier;
  }
  return TypeOfHead(head, size);
}

NSError* LoadError(NSString* reason) {
  return [NSError
      errorWithDomain:NSURLErrorDomain
                 code:NSURLErrorUnknown
             userInfo:[NSDictionary dictionaryWithObject:reason
                                                  forKey:NSLocalizedDescriptionKey]];
}

// What a reply to a range starting at |offset| says: an error for a
// status other than 200 and 206 or bytes from elsewhere; else whether the
// server ignored the range, and the resource's length (-1 unknown).
NSError* ReadResponse(NSURLResponse* response,
                      long long offset,
                      bool* whole,
                      long long* length) {
  *whole = false;
  *length = -1;
  if (![response isKindOfClass:[NSHTTPURLResponse class]])
    return LoadError(@"no HTTP response");
  NSHTTPURLResponse* http = (NSHTTPURLResponse*)response;
  NSDictionary* headers = [http allHeaderFields];
  if ([http statusCode] == 200) {
    *whole = true;
    NSString* size = [headers objectForKey:@"Content-Length"];
    if (size)
      *length = [size longLongValue];
    return nil;
  }
  if ([http statusCode] != 206)
    return LoadError([NSString stringWithFormat:@"HTTP status %ld",
                                                static_cast<long>([http statusCode])]);
  NSString* range = [headers objectForKey:@"Content-Range"];
  if (![range hasPrefix:[NSString stringWithFormat:@"bytes %lld-", offset]])
    return LoadError(@"reply for another range");
  NSString* total = [[range componentsSeparatedByString:@"/"] lastObject];
  if ([total length] > 0 && ![total isEqualToString:@"*"])
    *length = [total longLongValue];
  return nil;
}

}  // namespace

// The loader's one stream of the resource, the bytes it keeps, and the
// requests waiting for them. Guarded by |mutex|: requests arrive on the
// loader's queue, bytes and ends of transfers on the URL sessions' queues.
// Held by the loader and each transfer's delegate, whichever goes last
// deletes it; the count is kept under the mutex, the one order the thread
// checker sees in this file (Objective-C++ is built without its
// instrumentation).
//
// One transfer runs at a time, an open range from its first byte
// ("Range: bytes=<from>-"), read on for every request near it and
// suspended while it is far ahead of them. A server that ignores ranges
// (200) is read forward in that one transfer; only a request before the
// bytes kept reopens it from the start. A transfer cut off is resumed
// where it stopped.
struct VoxCore_NoSuffixDownload {
  std::mutex mutex;
  // Counted under |mutex|; the last to Drop deletes.
  int holders = 1;
  NSURL* url = nil;  // retained
  // The loaders reading through the stream; it stops with the last.
  int loaders = 1;
  bool closed = false;

  // The transfer: its task (retained, nil when none runs), its generation
  // (its delegate carries it; a replaced one's events are dropped), whether
  // its reply arrived, whether it is suspended, the offset of its next
  // byte, and the first byte it was started for.
  NSURLSessionDataTask* task = nil;
  uint64_t generation = 0;
  bool answered = false;
  bool suspended = false;
  long long position = 0;
  long long from = 0;

  // What the server has shown: that it ignores ranges (a 200), and the
  // resource's length (-1 unknown).
  bool whole = false;
  long long length = -1;
  NSString* mime = nil;  // retained
  // A failure: requests for bytes not kept get it.
  NSError* error = nil;  // retained
  // Resumptions of cut transfers since one brought kProgressBytes.
  int resumes = 0;

  // The resource's bytes from the first, up to kHeldBytes, and the
  // stream's latest ones past them: |window| from |window_used| on, the
  // byte there being the resource's |window_start|. What falls out of the
  // window is dropped from the vector's front only once it is as long as
  // the window, so each byte is moved at most once.
  std::vector<uint8_t> head;
  std::vector<uint8_t> window;
  size_t window_used = 0;
  long long window_start = 0;

  long long WindowEnd() const {
    return window_start + static_cast<long long>(window.size() - window_used);
  }
  // The end of the furthest request.
  long long wanted = 0;
  // The requests waiting (retained), each with its loader's own type
  // (retained, may be nil).
  struct Waiting {
    AVAssetResourceLoadingRequest* request;
    NSString* file_type;
  };
  std::vector<Waiting> pending;

  void Drop() {
    bool last = false;
    {
      std::lock_guard<std::mutex> hold(mutex);
      last = --holders == 0;
    }
    if (last)
      delete this;
  }

  // The end of the bytes kept without a gap from |offset| (|offset| when
  // it is not kept).
  long long HeldFrom(long long offset) const {
    long long end = offset;
    if (end < static_cast<long long>(head.size()))
      end = static_cast<long long>(head.size());
    const long long window_end = WindowEnd();
    if (window_start <= end && end < window_end)
      end = window_end;
    return end;
  }

  // Copies the kept bytes [from, to).
  NSData* Copy(long long from_offset, long long to) const {
    NSMutableData* data = [NSMutableData
        dataWithCapacity:static_cast<NSUInteger>(to - from_offset)];
    long long at = from_offset;
    const long long head_end = static_cast<long long>(head.size());
    if (at < head_end) {
      const long long n = std::min(to, head_end) - at;
      [data appendBytes:head.data() + at length:static_cast<NSUInteger>(n)];
      at += n;
    }
    if (at < to) {
      [data appendBytes:window.data() + window_used + (at - window_start)
                 length:static_cast<NSUInteger>(to - at)];
    }
    return data;
  }

  // The end of the resource once known: its announced length, or where a
  // completed stream ended. A reply without a length (a 200 without
  // Content-Length, a live stream) is read to the end of its stream,
  // whatever a header inside the bytes claims.
  long long KnownEnd() const { return length; }
  void ReachedEndOfStream() {
    if (length < 0 || length > position)
      length = position;
  }

  // Stores bytes of the transfer arriving at |position|: the resource's
  // first ones in |head|, the latest past them in |window|; bytes already
  // kept, or before where the transfer was asked to start (a server that
  // ignores ranges read on to there), are dropped.
  void Store(const uint8_t* bytes, long long size) {
    while (size > 0) {
      const long long head_size = static_cast<long long>(head.size());
      long long n = size;
      if (position == head_size && position < kHeldBytes) {
        n = std::min(n, kHeldBytes - position);
        head.insert(head.end(), bytes, bytes + n);
      } else if (position < head_size || position < from) {
        n = std::min(n, (position < head_size ? head_size : from) - position);
      } else {
        if (WindowEnd() != position) {
          window.clear();
          window_used = 0;
          window_start = position;
        }
        window.insert(window.end(), bytes, bytes + n);
        const long long over = WindowEnd() - window_start - kWindowBytes;
        if (over > 0) {
          window_used += static_cast<size_t>(over);
          window_start += over;
        }
        if (window_used >= static_cast<size_t>(kWindowBytes)) {
          window.erase(window.begin(), window.begin() + window_used);
          window_used = 0;
        }
      }
      bytes += n;
      size -= n;
      position += n;
    }
  }

  // Answers every waiting request whose bytes are kept (or will never be),
  // and lets the stream run on, or stop, for the rest.
  void AnswerPending() {
    std::vector<Waiting> waiting;
    waiting.swap(pending);
    for (const Waiting& entry : waiting) {
      AVAssetResourceLoadingRequest* request = entry.request;
      AVAssetResourceLoadingDataRequest* data = [request dataRequest];
      const long long offset = [data requestedOffset];
      AVAssetResourceLoadingContentInformationRequest* information =
          [request contentInformationRequest];
      long long end = offset + [data requestedLength];
      if (information)
        end = std::max(end, kMinHeadBytes);
      if (KnownEnd() >= 0)
        end = std::min(end, std::max(offset, KnownEnd()));
      const long long held = HeldFrom(offset);
      if (held < end && !error) {
        pending.push_back(entry);
        continue;
      }
      if (held < end) {
        // What came before the failure is the request's all the same.
        if (held > offset && !information)
          [data respondWithData:Copy(offset, held)];
        [request finishLoadingWithError:error];
      } else {
        Answer(entry, offset, end);
      }
      [entry.request release];
      [entry.file_type release];
    }
  }

  // Answers |entry|'s request with the kept bytes from |offset| to |end|.
  void Answer(const Waiting& entry, long long offset, long long end) {
    AVAssetResourceLoadingRequest* request = entry.request;
    AVAssetResourceLoadingDataRequest* data = [request dataRequest];
    AVAssetResourceLoadingContentInformationRequest* information =
        [request contentInformationRequest];
    if (information) {
      const long long head_size = static_cast<long long>(head.size());
      [information setContentType:ProbeType(entry.file_type, head.data(),
                                            static_cast<size_t>(head_size),
                                            mime)];
      // A server that sent the whole resource for a range can only be
      // read on: with no length either, it is a stream to its end.
      [information setByteRangeAccessSupported:!whole];
      if (length >= 0)
        [information setContentLength:length];
    }
    end = std::min<long long>(end, offset + [data requestedLength]);
    [data respondWithData:Copy(offset, std::max(offset, end))];
    [request finishLoading];
  }

  // Forgets |request| (a cancelled one).
  void Forget(AVAssetResourceLoadingRequest* request) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->request == request) {
        [it->request release];
        [it->file_type release];
        pending.erase(it);
        return;
      }
    }
  }

  ~VoxCore_NoSuffixDownload() {
    for (const Waiting& entry : pending) {
      [entry.request release];
      [entry.file_type release];
    }
    [url release];
    [task release];
    [error release];
    [mime release];
  }
};

// The URL session's delegate for one transfer of the stream.
@interface VoxCore_ZRCFixNoSuffixUrlLoadingTask
    : NSObject <NSURLSessionDataDelegate> {
 @public
  VoxCore_NoSuffixDownload* stream_;  // held
  uint64_t generation_;
}
@end

@interface VoxCore_ZRCFixNoSuffixUrlLoader (Stream)
- (BOOL)waitForLoadingOfRequest:(AVAssetResourceLoadingRequest*)request;
@end

@interface VoxCore_ZRCFixNoSuffixUrlLoadingTask (Stream)
- (void)failWithException:(NSException*)exception;
- (void)receiveData:(NSData*)data of:(NSURLSessionDataTask*)task;
- (void)completeTask:(NSURLSessionTask*)task withError:(NSError*)error;
@end

namespace {

void StartTransfer(VoxCore_NoSuffixDownload* stream, long long from);

// Stops the running transfer, if any.
void StopTransfer(VoxCore_NoSuffixDownload* stream) {
  if (!stream->task)
    return;
  [stream->task cancel];
  [stream->task release];
  stream->task = nil;
  ++stream->generation;
  stream->suspended = false;
}

// The first byte a transfer for |offset| starts at: the end of what is
// kept from there on.
void StartTransferFor(VoxCore_NoSuffixDownload* stream, long long offset) {
  StartTransfer(stream, stream->HeldFrom(offset));
}

// Starts a transfer of the bytes from |from| on; a server that ignores
// ranges is read from its first byte on to there.
void StartTransfer(VoxCore_NoSuffixDownload* stream, long long from) {
  StopTransfer(stream);
  stream->from = from;
  stream->position = from;
  stream->answered = false;
  NSMutableURLRequest* fetch = [NSMutableURLRequest requestWithURL:stream->url];
  [fetch setHTTPMethod:@"GET"];
  [fetch setValue:[NSString stringWithFormat:@"bytes=%lld-", from]
      forHTTPHeaderField:@"Range"];
  VoxCore_ZRCFixNoSuffixUrlLoadingTask* delegate =
      [[VoxCore_ZRCFixNoSuffixUrlLoadingTask alloc] init];
  ++stream->holders;
  delegate->stream_ = stream;
  delegate->generation_ = ++stream->generation;
  NSURLSession* session = [NSURLSession
      sessionWithConfiguration:[NSURLSessionConfiguration
                                   defaultSessionConfiguration]
                      delegate:delegate
                 delegateQueue:nil];
  [delegate release];
  stream->task = [[session dataTaskWithRequest:fetch] retain];
  [stream->task resume];
  [session finishTasksAndInvalidate];
}

// Runs the transfer on for the requests waiting, or suspends it while it
// is far enough ahead of them.
void Pace(VoxCore_NoSuffixDownload* stream) {
  if (!stream->task)
    return;
  const long long ahead = stream->position - stream->wanted;
  if (!stream->suspended && ahead >= kAheadBytes) {
    stream->suspended = true;
    [stream->task suspend];
  } else if (stream->suspended && ahead < kAheadBytes / 2) {
    stream->suspended = false;
    [stream->task resume];
  }
}

// A transfer ended at |stream->position| (|error| when cut off): the end
// of the resource, a resumption where it stopped, or a failure.
void TransferEnded(VoxCore_NoSuffixDownload* stream, NSError* error) {
  [stream->task release];
  stream->task = nil;
  stream->suspended = false;
  const bool short_of_length =
      stream->length >= 0 && stream->position < stream->length;
  if (!error && !short_of_length) {
    stream->ReachedEndOfStream();
    stream->AnswerPending();
    return;
  }
  if (stream->position - stream->from >= kProgressBytes)
    stream->resumes = 0;
  // Where the server ignores ranges, going on means reading everything
  // before again: that is left to the player's own retries, which resume
  // where the audio stopped.
  if (!stream->whole && stream->resumes < kMaxResumes) {
    ++stream->resumes;
    StartTransfer(stream, stream->position);
    return;
  }
  [stream->error release];
  stream->error = [(error ?: LoadError(@"transfer ended early")) retain];
  stream->AnswerPending();
}

}  // namespace

@implementation VoxCore_ZRCFixNoSuffixUrlLoader

- (instancetype)initWithURL:(NSURL*)url fileType:(NSString*)fileType {
  self = [super init];
  if (self) {
    url_ = [url copy];
    fileType_ = [fileType copy];
    download_ = new VoxCore_NoSuffixDownload;
    download_->url = [url_ retain];
  }
  return self;
}

- (instancetype)initWithLoader:(VoxCore_ZRCFixNoSuffixUrlLoader*)loader
                      fileType:(NSString*)fileType {
  self = [super init];
  if (self) {
    url_ = [loader->url_ copy];
    fileType_ = [fileType copy];
    download_ = loader->download_;
    std::lock_guard<std::mutex> hold(download_->mutex);
    ++download_->holders;
    ++download_->loaders;
  }
  return self;
}

- (void)dealloc {
  {
    std::lock_guard<std::mutex> hold(download_->mutex);
    if (--download_->loaders == 0) {
      download_->closed = true;
      StopTransfer(download_);
    }
  }
  download_->Drop();
  [url_ release];
  [fileType_ release];
  [super dealloc];
}

- (NSURL*)url {
  return url_;
}

- (NSString*)fileType {
  return fileType_;
}

// The platform's exceptions (an allocation it refuses, say) end the request
// or the transfer with an error; none leaves the loader to end the host
// application.
- (BOOL)resourceLoader:(AVAssetResourceLoader*)loader
    shouldWaitForLoadingOfRequestedResource:
        (AVAssetResourceLoadingRequest*)request {
  (void)loader;
  @try {
    return [self waitForLoadingOfRequest:request];
  } @catch (NSException* exception) {
    [request finishLoadingWithError:LoadError([exception reason] ?: @"exception")];
    return YES;
  }
}

- (BOOL)waitForLoadingOfRequest:(AVAssetResourceLoadingRequest*)request {
  if (!url_ || [[url_ absoluteString] length] == 0)
    return NO;
  AVAssetResourceLoadingDataRequest* data = [request dataRequest];
  const long long offset = [data requestedOffset];
  const long long length = [data requestedLength];
  if (offset < 0 || length < 0)
    return NO;
  if (offset > kMaxOffset || length > kMaxOffset) {
    // Past any resource: the end.
    [data respondWithData:[NSData data]];
    [request finishLoading];
    return YES;
  }
  VoxCore_NoSuffixDownload& stream = *download_;
  std::lock_guard<std::mutex> hold(stream.mutex);
  stream.pending.push_back({[request retain], [fileType_ retain]});
  stream.AnswerPending();
  bool waits = false;
  for (const auto& entry : stream.pending)
    waits = waits || entry.request == request;
  if (!waits)
    return YES;
  stream.wanted = std::max(stream.wanted, offset + length);
  // The first byte missing, and whether the running transfer brings it
  // soon: a server that ignores ranges only by reading on.
  const long long missing = stream.HeldFrom(offset);
  const bool reaches =
      stream.task && missing >= stream.position &&
      (stream.whole || !stream.answered ||
       missing <= stream.position + kReadAhead);
  if (!reaches) {
    // A request behind the bytes kept, or far ahead where the server
    // honours ranges: the stream goes on from there.
    stream.wanted = offset + length;
    StartTransferFor(&stream, offset);
  }
  Pace(&stream);
  return YES;
}

- (void)resourceLoader:(AVAssetResourceLoader*)loader
    didCancelLoadingRequest:(AVAssetResourceLoadingRequest*)request {
  (void)loader;
  std::lock_guard<std::mutex> hold(download_->mutex);
  download_->Forget(request);
}

- (NSString*)probeAudioTypeWithHeadData:(NSData*)head
                            contentType:(NSString*)contentType {
  return ProbeType(fileType_, static_cast<const uint8_t*>([head bytes]),
                   [head length], contentType);
}

@end

@implementation VoxCore_ZRCFixNoSuffixUrlLoadingTask

- (void)dealloc {
  if (stream_)
    stream_->Drop();
  [super dealloc];
}

// A transfer that raised fails the requests waiting for it.
- (void)failWithException:(NSException*)exception {
  VoxCore_NoSuffixDownload& stream = *stream_;
  std::lock_guard<std::mutex> hold(stream.mutex);
  if (stream.generation != generation_ || stream.closed)
    return;
  StopTransfer(&stream);
  [stream.error release];
  stream.error = [LoadError([exception reason] ?: @"exception") retain];
  stream.AnswerPending();
}

- (void)URLSession:(NSURLSession*)session
          dataTask:(NSURLSessionDataTask*)task
    didReceiveData:(NSData*)data {
  (void)session;
  @try {
    [self receiveData:data of:task];
  } @catch (NSException* exception) {
    [self failWithException:exception];
  }
}

- (void)receiveData:(NSData*)data of:(NSURLSessionDataTask*)task {
  VoxCore_NoSuffixDownload& stream = *stream_;
  std::lock_guard<std::mutex> hold(stream.mutex);
  if (stream.generation != generation_ || stream.closed)
    return;
  if (!stream.answered) {
    stream.answered = true;
    bool whole = false;
    long long length = -1;
    NSError* error =
        ReadResponse([task response], stream.from, &whole, &length);
    if (!stream.mime)
      stream.mime = [[[task response] MIMEType] retain];
    if (error) {
      StopTransfer(&stream);
      [stream.error release];
      stream.error = [error retain];
      stream.AnswerPending();
      return;
    }
    if (whole) {
      stream.whole = true;
      stream.position = 0;
    }
    if (length >= 0)
      stream.length = length;
  }
  long long size = static_cast<long long>([data length]);
  if (stream.length >= 0)
    size = std::min(size, std::max(0ll, stream.length - stream.position));
  stream.Store(static_cast<const uint8_t*>([data bytes]), size);
  stream.AnswerPending();
  if (stream.length >= 0 && stream.position >= stream.length) {
    // All of it: what follows is no part of the resource.
    StopTransfer(&stream);
    return;
  }
  Pace(&stream);
}

- (void)URLSession:(NSURLSession*)session
                    task:(NSURLSessionTask*)task
    didCompleteWithError:(NSError*)error {
  (void)session;
  @try {
    [self completeTask:task withError:error];
  } @catch (NSException* exception) {
    [self failWithException:exception];
  }
}

- (void)completeTask:(NSURLSessionTask*)task withError:(NSError*)error {
  if (error)
    NSLog(@"%@", error);
  VoxCore_NoSuffixDownload& stream = *stream_;
  std::lock_guard<std::mutex> hold(stream.mutex);
  if (stream.generation != generation_ || stream.closed)
    return;
  if (!error && !stream.answered) {
    bool whole = false;
    long long length = -1;
    NSError* refused =
        ReadResponse([task response], stream.from, &whole, &length);
    NSHTTPURLResponse* http = (NSHTTPURLResponse*)[task response];
    if (refused && [http isKindOfClass:[NSHTTPURLResponse class]] &&
        [http statusCode] == 416) {
      // Nothing at or after the transfer's start.
      [stream.task release];
      stream.task = nil;
      stream.ReachedEndOfStream();
      stream.AnswerPending();
      return;
    }
    if (refused) {
      [stream.task release];
      stream.task = nil;
      [stream.error release];
      stream.error = [refused retain];
      stream.AnswerPending();
      return;
    }
    if (whole)
      stream.position = 0;
    if (length >= 0)
      stream.length = length;
  }
  TransferEnded(&stream, error);
}

@end

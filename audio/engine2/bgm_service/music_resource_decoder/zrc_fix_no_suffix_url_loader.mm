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
// The shared download keeps the resource's bytes up to here; requests
// ending past it fetch their own range.
constexpr long long kHeldBytes = 16 << 20;
// A request starting further than this past the bytes held so far fetches
// its own range.
constexpr long long kReadAhead = 512 << 10;
// Of a stream without a length, the bytes kept behind the furthest one
// answered once kHeldBytes are held: the rest goes, so that a live stream
// plays on for hours in bounded memory.
constexpr long long kStreamKeptBehind = 1 << 20;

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

// The download the loader's requests share, and the requests waiting for
// its bytes. Guarded by |mutex|: requests arrive on the loader's queue,
// bytes on the URL session's. Held by the loader and the download's
// delegate, whichever goes last deletes it; the count is kept under the
// mutex, the one order the thread checker sees in this file (Objective-C++
// is built without its instrumentation).
struct VoxCore_NoSuffixDownload {
  std::mutex mutex;
  // Counted under |mutex|; the last to Drop deletes.
  int holders = 1;
  NSString* file_type = nil;  // retained
  NSURLSessionDataTask* task = nil;  // retained while it runs
  bool started = false;
  bool answered = false;
  // Completed, failed, or stopped at kHeldBytes.
  bool ended = false;
  // Completed: |bytes| are the whole resource, whatever length a request
  // asks for (a stream without a length ends where its bytes do).
  bool complete = false;
  NSError* error = nil;  // retained
  NSString* mime = nil;  // retained
  long long length = -1;
  // The resource's bytes from |base| on (from the first, but for a stream
  // without a length that has outgrown kHeldBytes), and the end of the
  // furthest range answered.
  std::vector<uint8_t> bytes;
  long long base = 0;
  long long served = 0;
  NSMutableArray* pending = [[NSMutableArray alloc] init];

  void Drop() {
    bool last = false;
    {
      std::lock_guard<std::mutex> hold(mutex);
      last = --holders == 0;
    }
    if (last)
      delete this;
  }

 private:
  ~VoxCore_NoSuffixDownload() {
    [file_type release];
    [task release];
    [error release];
    [mime release];
    [pending release];
  }

 public:
  // Answers every waiting request whose bytes are in (or will never be).
  void AnswerPending() {
    NSMutableArray* done = [NSMutableArray array];
    const long long have = base + static_cast<long long>(bytes.size());
    for (NSUInteger i = 0; i < [pending count]; ++i) {
      AVAssetResourceLoadingRequest* request = [pending objectAtIndex:i];
      AVAssetResourceLoadingDataRequest* data = [request dataRequest];
      const long long offset = [data requestedOffset];
      const long long end = offset + [data requestedLength];
      AVAssetResourceLoadingContentInformationRequest* information =
          [request contentInformationRequest];
      const long long wanted =
          information ? std::max(end, kMinHeadBytes) : end;
      if (have < wanted && !ended && offset >= base)
        continue;
      [done addObject:request];
      if (offset < base) {
        [request finishLoadingWithError:LoadError(@"bytes no longer held")];
        continue;
      }
      if (error && have < end) {
        // What came before the failure is the request's all the same.
        if (!information && offset < have) {
          [data respondWithData:[NSData
                                    dataWithBytes:bytes.data() + (offset - base)
                                           length:static_cast<NSUInteger>(
                                                      have - offset)]];
        }
        [request finishLoadingWithError:error];
        continue;
      }
      if (information) {
        [information setContentType:ProbeType(file_type, bytes.data(),
                                              bytes.size(), mime)];
        [information setByteRangeAccessSupported:YES];
        if (length >= 0)
          [information setContentLength:length];
      }
      const long long from = std::min(offset, have);
      const long long to = std::min(end, have);
      served = std::max(served, to);
      [data respondWithData:[NSData dataWithBytes:bytes.data() + (from - base)
                                           length:static_cast<NSUInteger>(
                                                      to - from)]];
      [request finishLoading];
    }
    [pending removeObjectsInArray:done];
  }
};

// The URL session's delegate for the shared download, or for one request's
// range of its own.
@interface VoxCore_ZRCFixNoSuffixUrlLoadingTask
    : NSObject <NSURLSessionDataDelegate> {
 @public
  // The shared download (held), or null.
  VoxCore_NoSuffixDownload* shared_;
  // A range of its own: the request, the bytes so far, and how many bytes
  // of a whole-resource reply (200) still lie before the offset.
  AVAssetResourceLoadingRequest* request_;
  NSMutableData* data_;
  long long skip_;
  // The loader's own type (retained), the reply's MIME type (retained) and
  // the resource's length (-1 unknown), for a content-information request.
  NSString* file_type_;
  NSString* mime_;
  long long length_;
  BOOL answered_;
  BOOL finished_;
}
@end

@interface VoxCore_ZRCFixNoSuffixUrlLoader (Fetch)
- (NSURLSessionDataTask*)startFetchFrom:(long long)first
                                     to:(long long)last
                               delegate:(id<NSURLSessionDataDelegate>)delegate;
@end

@implementation VoxCore_ZRCFixNoSuffixUrlLoader

- (instancetype)initWithURL:(NSURL*)url fileType:(NSString*)fileType {
  self = [super init];
  if (self) {
    url_ = [url copy];
    fileType_ = [fileType copy];
    download_ = new VoxCore_NoSuffixDownload;
    download_->file_type = [fileType_ retain];
  }
  return self;
}

- (void)dealloc {
  {
    std::lock_guard<std::mutex> hold(download_->mutex);
    [download_->task cancel];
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

- (BOOL)resourceLoader:(AVAssetResourceLoader*)loader
    shouldWaitForLoadingOfRequestedResource:
        (AVAssetResourceLoadingRequest*)request {
  (void)loader;
  if (!url_ || [[url_ absoluteString] length] == 0)
    return NO;
  AVAssetResourceLoadingDataRequest* data = [request dataRequest];
  const long long offset = [data requestedOffset];
  const long long length = [data requestedLength];
  if (offset < 0 || length < 0)
    return NO;
  VoxCore_NoSuffixDownload& state = *download_;
  std::unique_lock<std::mutex> hold(state.mutex);
  // The shared download serves what it will hold, and only near what it
  // has: a seek further on would wait for every byte before it.
  const long long have =
      state.base + static_cast<long long>(state.bytes.size());
  const bool information = [request contentInformationRequest] != nil;
  // A stream without a length slides its held bytes along with the reader.
  const bool endless = state.answered && state.length < 0 && !state.ended;
  if (offset >= state.base &&
      (endless || offset + length <= state.base + kHeldBytes) &&
      (information || (!state.ended && offset <= have + kReadAhead) ||
       offset + length <= have || state.complete)) {
    [state.pending addObject:request];
    if (!state.started) {
      state.started = true;
      VoxCore_ZRCFixNoSuffixUrlLoadingTask* delegate =
          [[VoxCore_ZRCFixNoSuffixUrlLoadingTask alloc] init];
      ++state.holders;
      delegate->shared_ = download_;
      state.task = [[self startFetchFrom:0 to:-1 delegate:delegate] retain];
      [delegate release];
    }
    state.AnswerPending();
    return YES;
  }
  hold.unlock();
  VoxCore_ZRCFixNoSuffixUrlLoadingTask* delegate =
      [[VoxCore_ZRCFixNoSuffixUrlLoadingTask alloc] init];
  delegate->file_type_ = [fileType_ retain];
  delegate->request_ = [request retain];
  delegate->data_ = [[NSMutableData alloc] init];
  delegate->skip_ = -1;
  delegate->length_ = -1;
  [self startFetchFrom:offset to:offset + length - 1 delegate:delegate];
  [delegate release];
  return YES;
}

// Starts a GET of bytes |first| to |last| (-1: the end) with |delegate|.
- (NSURLSessionDataTask*)startFetchFrom:(long long)first
                                     to:(long long)last
                               delegate:(id<NSURLSessionDataDelegate>)delegate {
  NSMutableURLRequest* fetch = [NSMutableURLRequest requestWithURL:url_];
  [fetch setHTTPMethod:@"GET"];
  NSString* range =
      last >= 0 ? [NSString stringWithFormat:@"bytes=%lld-%lld", first, last]
                : [NSString stringWithFormat:@"bytes=%lld-", first];
  [fetch setValue:range forHTTPHeaderField:@"Range"];
  NSURLSession* session = [NSURLSession
      sessionWithConfiguration:[NSURLSessionConfiguration
                                   defaultSessionConfiguration]
                      delegate:delegate
                 delegateQueue:nil];
  NSURLSessionDataTask* task = [session dataTaskWithRequest:fetch];
  [task resume];
  [session finishTasksAndInvalidate];
  return task;
}

- (void)resourceLoader:(AVAssetResourceLoader*)loader
    didCancelLoadingRequest:(AVAssetResourceLoadingRequest*)request {
  (void)loader;
  std::lock_guard<std::mutex> hold(download_->mutex);
  [download_->pending removeObject:request];
}

- (NSString*)probeAudioTypeWithHeadData:(NSData*)head
                            contentType:(NSString*)contentType {
  return ProbeType(fileType_, static_cast<const uint8_t*>([head bytes]),
                   [head length], contentType);
}

@end

@implementation VoxCore_ZRCFixNoSuffixUrlLoadingTask

- (void)dealloc {
  if (shared_)
    shared_->Drop();
  [request_ release];
  [data_ release];
  [file_type_ release];
  [mime_ release];
  [super dealloc];
}

// A range of its own: answers its request with |error|, or with what it
// has, cut to the requested length.
- (void)finishOwnWithError:(NSError*)error {
  if (finished_)
    return;
  finished_ = YES;
  AVAssetResourceLoadingDataRequest* request = [request_ dataRequest];
  if (error) {
    // What came before the failure is the request's all the same.
    if ([data_ length] > 0 && ![request_ contentInformationRequest]) {
      [request
          respondWithData:[data_
                              subdataWithRange:
                                  NSMakeRange(
                                      0, std::min<NSUInteger>(
                                             [data_ length],
                                             static_cast<NSUInteger>(
                                                 [request requestedLength])))]];
    }
    [request_ finishLoadingWithError:error];
    return;
  }
  AVAssetResourceLoadingContentInformationRequest* information =
      [request_ contentInformationRequest];
  if (information) {
    // The head is known when the range starts at the first byte.
    const bool head = [request requestedOffset] == 0;
    [information
        setContentType:ProbeType(file_type_,
                                 head ? static_cast<const uint8_t*>([data_ bytes])
                                      : nullptr,
                                 head ? [data_ length] : 0, mime_)];
    [information setByteRangeAccessSupported:YES];
    if (length_ >= 0)
      [information setContentLength:length_];
  }
  NSData* answer = data_;
  if (static_cast<long long>([data_ length]) > [request requestedLength]) {
    answer = [data_ subdataWithRange:NSMakeRange(
                                         0, static_cast<NSUInteger>(
                                                [request requestedLength]))];
  }
  [request respondWithData:answer];
  [request_ finishLoading];
}

- (void)URLSession:(NSURLSession*)session
          dataTask:(NSURLSessionDataTask*)task
    didReceiveData:(NSData*)data {
  (void)session;
  const uint8_t* bytes = static_cast<const uint8_t*>([data bytes]);
  long long size = static_cast<long long>([data length]);
  if (shared_) {
    VoxCore_NoSuffixDownload& state = *shared_;
    std::lock_guard<std::mutex> hold(state.mutex);
    if (state.ended)
      return;
    if (!state.answered) {
      state.answered = true;
      bool whole = false;
      NSError* error = ReadResponse([task response], 0, &whole, &state.length);
      state.mime = [[[task response] MIMEType] retain];
      if (error) {
        state.error = [error retain];
        state.ended = true;
        [task cancel];
        state.AnswerPending();
        return;
      }
    }
    long long room = kHeldBytes - static_cast<long long>(state.bytes.size());
    if (size >= room && state.length < 0) {
      // A stream without a length: what lies well behind the reader goes.
      const long long drop = std::min<long long>(
          static_cast<long long>(state.bytes.size()),
          std::max<long long>(0,
                              state.served - kStreamKeptBehind - state.base));
      if (drop > size - room) {
        state.bytes.erase(state.bytes.begin(), state.bytes.begin() + drop);
        state.base += drop;
        room += drop;
      }
    }
    state.bytes.insert(state.bytes.end(), bytes,
                       bytes + std::min(size, room));
    if (size >= room) {
      // The rest is fetched by range when it is asked for.
      state.ended = true;
      [task cancel];
    }
    state.AnswerPending();
    return;
  }
  if (finished_)
    return;
  AVAssetResourceLoadingDataRequest* request = [request_ dataRequest];
  if (!answered_) {
    answered_ = YES;
    bool whole = false;
    NSError* error =
        ReadResponse([task response], [request requestedOffset], &whole, &length_);
    mime_ = [[[task response] MIMEType] retain];
    if (error) {
      [task cancel];
      [self finishOwnWithError:error];
      return;
    }
    // A server that ignores the range is read on to the offset.
    skip_ = whole ? [request requestedOffset] : 0;
  }
  const long long dropped = std::min(skip_, size);
  skip_ -= dropped;
  [data_ appendBytes:bytes + dropped length:static_cast<NSUInteger>(size - dropped)];
  if (static_cast<long long>([data_ length]) >= [request requestedLength]) {
    [task cancel];
    [self finishOwnWithError:nil];
  }
}

- (void)URLSession:(NSURLSession*)session
                    task:(NSURLSessionTask*)task
    didCompleteWithError:(NSError*)error {
  (void)session;
  if (error)
    NSLog(@"%@", error);
  if (shared_) {
    VoxCore_NoSuffixDownload& state = *shared_;
    std::lock_guard<std::mutex> hold(state.mutex);
    if (state.ended)
      return;
    if (!error && !state.answered) {
      bool whole = false;
      error = ReadResponse([task response], 0, &whole, &state.length);
    }
    state.ended = true;
    state.complete = !error;
    state.error = [error retain];
    state.AnswerPending();
    return;
  }
  if (!error && !answered_) {
    bool whole = false;
    long long length = -1;
    error = ReadResponse([task response], [[request_ dataRequest] requestedOffset],
                         &whole, &length);
  }
  [self finishOwnWithError:error];
}

@end

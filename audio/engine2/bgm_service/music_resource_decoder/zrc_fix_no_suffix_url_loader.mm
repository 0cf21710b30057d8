#import "audio/engine2/bgm_service/music_resource_decoder/zrc_fix_no_suffix_url_loader.h"

#include <string>

#import "platform/foundation/ns_url_session.h"

// One loading request in flight: the data task's delegate, holding the
// request until the task completes.
@interface VoxCore_ZRCFixNoSuffixUrlLoadingTask
    : NSObject <NSURLSessionDataDelegate> {
 @public
  VoxCore_ZRCFixNoSuffixUrlLoader* loader_;
  AVAssetResourceLoadingRequest* request_;
  NSMutableData* data_;
}
@end

namespace {

// A content-information request fetches at least this many head bytes.
constexpr long long kMinHeadBytes = 16;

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

}  // namespace

@implementation VoxCore_ZRCFixNoSuffixUrlLoader

- (instancetype)initWithURL:(NSURL*)url fileType:(NSString*)fileType {
  self = [super init];
  if (self) {
    url_ = [url copy];
    fileType_ = [fileType copy];
  }
  return self;
}

- (void)dealloc {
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
  long long length = [data requestedLength];
  if ([request contentInformationRequest] && length < kMinHeadBytes)
    length = kMinHeadBytes;
  NSMutableURLRequest* fetch = [NSMutableURLRequest requestWithURL:url_];
  [fetch setHTTPMethod:@"GET"];
  [fetch setValue:[NSString stringWithFormat:@"bytes=%lld-%lld", offset,
                                             offset + length - 1]
      forHTTPHeaderField:@"Range"];
  VoxCore_ZRCFixNoSuffixUrlLoadingTask* task =
      [[VoxCore_ZRCFixNoSuffixUrlLoadingTask alloc] init];
  task->loader_ = [self retain];
  task->request_ = [request retain];
  task->data_ = [[NSMutableData alloc] init];
  NSURLSession* session = [NSURLSession
      sessionWithConfiguration:[NSURLSessionConfiguration
                                   defaultSessionConfiguration]
                      delegate:task
                 delegateQueue:nil];
  [[session dataTaskWithRequest:fetch] resume];
  [session finishTasksAndInvalidate];
  [task release];
  return YES;
}

- (void)resourceLoader:(AVAssetResourceLoader*)loader
    didCancelLoadingRequest:(AVAssetResourceLoadingRequest*)request {
  (void)loader;
  (void)request;
}

- (NSString*)probeAudioTypeWithHeadData:(NSData*)head
                            contentType:(NSString*)contentType {
  if (fileType_)
    return fileType_;
  if ([contentType hasPrefix:@"audio"] || [contentType hasPrefix:@"video"]) {
    CFStringRef tag = CFStringCreateWithBytes(
        kCFAllocatorDefault,
        reinterpret_cast<const UInt8*>([contentType UTF8String]),
        static_cast<CFIndex>(strlen([contentType UTF8String])),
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
  if ([head length] > 0) {
    // Lossy: the head is binary; only the three letters matter.
    const std::string text(static_cast<const char*>([head bytes]),
                           [head length]);
    if (text.find("M4A") != std::string::npos)
      return AVFileTypeAppleM4A;
    // A RIFF file whose form is WAVE.
    if (text.size() >= 12 && text.compare(0, 4, "RIFF") == 0 &&
        text.compare(8, 4, "WAVE") == 0)
      return AVFileTypeWAVE;
  }
  return AVFileTypeMPEGLayer3;
}

@end

@implementation VoxCore_ZRCFixNoSuffixUrlLoadingTask

- (void)dealloc {
  [loader_ release];
  [request_ release];
  [data_ release];
  [super dealloc];
}

- (void)URLSession:(NSURLSession*)session
          dataTask:(NSURLSessionDataTask*)task
    didReceiveData:(NSData*)data {
  (void)session;
  (void)task;
  [data_ appendData:data];
}

- (void)URLSession:(NSURLSession*)session
                    task:(NSURLSessionTask*)task
    didCompleteWithError:(NSError*)error {
  (void)session;
  if (error) {
    NSLog(@"%@", error);
    [request_ finishLoadingWithError:error];
    return;
  }
  AVAssetResourceLoadingContentInformationRequest* information =
      [request_ contentInformationRequest];
  if (information) {
    NSURLResponse* response = [task response];
    [information setContentType:[loader_ probeAudioTypeWithHeadData:data_
                                                        contentType:[response
                                                                        MIMEType]]];
    [information setByteRangeAccessSupported:YES];
    if ([response isKindOfClass:[NSHTTPURLResponse class]]) {
      NSString* range = [[(NSHTTPURLResponse*)response allHeaderFields]
          objectForKey:@"Content-Range"];
      if (range) {
        NSString* total = [[range componentsSeparatedByString:@"/"] lastObject];
        [information setContentLength:[total longLongValue]];
      }
    }
  }
  AVAssetResourceLoadingDataRequest* request = [request_ dataRequest];
  NSData* answer = data_;
  if (static_cast<long long>([data_ length]) > [request requestedLength]) {
    answer = [data_ subdataWithRange:NSMakeRange(
                                         0, static_cast<NSUInteger>(
                                                [request requestedLength]))];
  }
  [request respondWithData:answer];
  [request_ finishLoading];
}

@end

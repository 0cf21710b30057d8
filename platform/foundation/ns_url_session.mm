#import "platform/foundation/ns_url_session.h"

#include <stdio.h>

#include <string>

#include "base/strings/sys_string_conversions_objc.h"
#include "platform/av_foundation/internal/byte_source.h"

namespace {

using base::NSStringToUtf8;

// Replies carry what the server sent; bytes that are not UTF-8 become no
// text rather than a nil that a dictionary refuses.
NSString* Text(const std::string& text) {
  return base::Utf8ToNSString(text.data(), text.size()) ?: @"";
}

// "content-range" -> "Content-Range".
NSString* HeaderName(const std::string& lower) {
  std::string name = lower;
  bool start = true;
  for (char& c : name) {
    if (start && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    start = c == '-';
  }
  return Text(name);
}

// The body a data task takes: the closed range it asks for ("bytes=a-b"),
// else FetchRange's own limit. The platform's data task streams its body;
// this one holds it whole, so a server that ignores the range must not
// fill memory.
int64_t BodyLimit(const std::string& range) {
  long long first = 0;
  long long last = 0;
  char end = 0;
  if (sscanf(range.c_str(), "bytes=%lld-%lld%c", &first, &last, &end) == 2 &&
      first >= 0 && last >= first)
    return last - first + 1;
  return 0;
}

bool Cancelled(NSURLSessionTask* task) {
  return __atomic_load_n(&task->cancelled_, __ATOMIC_ACQUIRE);
}

void RunTask(void* context) {
  NSAutoreleasePool* pool = [NSAutoreleasePool new];
  NSURLSessionDataTask* task = static_cast<NSURLSessionDataTask*>(context);
  NSURLSession* session = task->session_;
  const std::string url = NSStringToUtf8([[task->request_ URL] absoluteString]);
  const std::string range = NSStringToUtf8([task->request_ valueForHTTPHeaderField:@"Range"]);
  nuvela::av_standin::RangeReply reply =
      Cancelled(task) ? nuvela::av_standin::RangeReply()
                      : nuvela::av_standin::FetchRange(url, range, nullptr,
                                                       BodyLimit(range));
  id delegate = session->delegate_;
  NSError* error = nil;
  if (reply.transport_error) {
    error = [NSError
        errorWithDomain:NSURLErrorDomain
                   code:NSURLErrorUnknown
               userInfo:[NSDictionary
                            dictionaryWithObject:Text(reply.message)
                                          forKey:NSLocalizedDescriptionKey]];
  } else {
    NSMutableDictionary* headers = [NSMutableDictionary dictionary];
    for (const auto& header : reply.headers)
      [headers setObject:Text(header.second) forKey:HeaderName(header.first)];
    task->response_ =
        [[NSHTTPURLResponse alloc] initWithURL:[task->request_ URL]
                                    statusCode:reply.status
                                   HTTPVersion:@"HTTP/1.1"
                                  headerFields:headers];
    if (!reply.body.empty() && !Cancelled(task) &&
        [delegate respondsToSelector:@selector(URLSession:
                                                 dataTask:didReceiveData:)]) {
      [delegate URLSession:session
                  dataTask:task
            didReceiveData:[NSData dataWithBytes:reply.body.data()
                                          length:reply.body.size()]];
    }
  }
  if (!Cancelled(task) &&
      [delegate respondsToSelector:@selector(URLSession:
                                               task:didCompleteWithError:)]) {
    [delegate URLSession:session task:task didCompleteWithError:error];
  }
  [task release];
  [pool release];
}

void DropDelegate(void* context) {
  NSURLSession* session = static_cast<NSURLSession*>(context);
  [session->delegate_ release];
  session->delegate_ = nil;
  [session release];
}

}  // namespace

@implementation NSURLSessionConfiguration
+ (NSURLSessionConfiguration*)defaultSessionConfiguration {
  return [[[NSURLSessionConfiguration alloc] init] autorelease];
}
@end

@implementation NSURLSession

+ (NSURLSession*)sessionWithConfiguration:(NSURLSessionConfiguration*)configuration
                                 delegate:(id<NSURLSessionDelegate>)delegate
                            delegateQueue:(NSOperationQueue*)queue {
  (void)configuration;
  (void)queue;
  NSURLSession* session = [[[NSURLSession alloc] init] autorelease];
  session->delegate_ = [delegate retain];
  session->queue_ = dispatch_queue_create("NSURLSession", DISPATCH_QUEUE_SERIAL);
  return session;
}

- (void)dealloc {
  [delegate_ release];
  if (queue_)
    dispatch_release(queue_);
  [super dealloc];
}

- (NSURLSessionDataTask*)dataTaskWithRequest:(NSURLRequest*)request {
  NSURLSessionDataTask* task = [[[NSURLSessionDataTask alloc] init] autorelease];
  task->session_ = [self retain];
  task->request_ = [request copy];
  return task;
}

- (void)finishTasksAndInvalidate {
  if (invalidated_)
    return;
  invalidated_ = YES;
  dispatch_async_f(queue_, [self retain], &DropDelegate);
}

@end

@implementation NSURLSessionTask

- (void)dealloc {
  [session_ release];
  [request_ release];
  [response_ release];
  [super dealloc];
}

- (void)resume {
  if (resumed_ || session_->invalidated_)
    return;
  resumed_ = YES;
  dispatch_async_f(session_->queue_, [self retain], &RunTask);
}

- (void)cancel {
  __atomic_store_n(&cancelled_, YES, __ATOMIC_RELEASE);
}

- (NSURLRequest*)originalRequest {
  return request_;
}

- (NSURLResponse*)response {
  return response_;
}

@end

@implementation NSURLSessionDataTask
@end

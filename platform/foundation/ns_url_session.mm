#import "platform/foundation/ns_url_session.h"

#include <ctype.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/bind.h"
#include "base/strings/sys_string_conversions_objc.h"
#include "nuvela_base/http/http_client.h"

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

bool Cancelled(NSURLSessionTask* task) {
  return __atomic_load_n(&task->cancelled_, __ATOMIC_ACQUIRE);
}

bool Suspended(NSURLSessionTask* task) {
  return __atomic_load_n(&task->suspended_, __ATOMIC_ACQUIRE);
}

// A transfer pauses once this much of its reply waits for delivery, and
// goes on when half of it was delivered.
constexpr size_t kMaxQueuedBytes = 256 << 10;

// The events of one streamed transfer, from the HTTP client's thread to
// the session's queue, which may not call the client from its callback.
struct Transfer {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::unique_ptr<nuvela::HttpResponse>> events;
  // The last event: kHttpResultComplete or kHttpResultError.
  bool ended = false;
  bool failed = false;
  // Body bytes in |events|, and whether the transfer paused for them.
  size_t queued_bytes = 0;
  bool paused = false;
};

// How often a task waiting for its transfer looks whether it was
// cancelled.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);

void RunTask(void* context) {
  NSAutoreleasePool* pool = [NSAutoreleasePool new];
  NSURLSessionDataTask* task = static_cast<NSURLSessionDataTask*>(context);
  NSURLSession* session = task->session_;
  nuvela::HttpRequest request;
  request.url = NSStringToUtf8([[task->request_ URL] absoluteString]);
  request.method = "GET";
  const std::string range =
      NSStringToUtf8([task->request_ valueForHTTPHeaderField:@"Range"]);
  if (!range.empty())
    request.headers["Range"] = range;
  auto transfer = std::make_shared<Transfer>();
  std::unique_ptr<nuvela::HttpClient> client;
  int64_t request_id = 0;
  if (!Cancelled(task)) {
    client = nuvela::CreateHttpClient(nuvela::HttpClientConfig());
    request_id = client->SendRepeat(
        request,
        base::BindRepeating(
            [](const std::shared_ptr<Transfer>& transfer,
               nuvela::HttpResultType result, const nuvela::HttpRequest*,
               std::unique_ptr<nuvela::HttpResponse> response, bool* pause) {
              std::lock_guard<std::mutex> hold(transfer->mutex);
              if (transfer->ended)
                return;
              if (result != nuvela::kHttpResultPartial) {
                transfer->ended = true;
                transfer->failed = result == nuvela::kHttpResultError;
              } else if (response) {
                transfer->queued_bytes += response->body.Size();
                if (transfer->queued_bytes >= kMaxQueuedBytes) {
                  transfer->paused = true;
                  *pause = true;
                }
              }
              transfer->events.push_back(
                  response ? std::move(response)
                           : std::make_unique<nuvela::HttpResponse>());
              transfer->arrived.notify_all();
            },
            transfer));
  }
  id delegate = session->delegate_;
  NSError* error = nil;
  bool ended = request_id == 0;
  if (ended && !Cancelled(task)) {
    error = [NSError errorWithDomain:NSURLErrorDomain
                                code:NSURLErrorUnknown
                            userInfo:nil];
  }
  while (!ended && !Cancelled(task)) {
    std::unique_ptr<nuvela::HttpResponse> event;
    bool last = false;
    bool failed = false;
    bool go_on = false;
    {
      std::unique_lock<std::mutex> hold(transfer->mutex);
      if (Suspended(task) ||
          !transfer->arrived.wait_for(hold, kCancelPoll,
                                      [&] { return !transfer->events.empty(); })) {
        if (Suspended(task)) {
          hold.unlock();
          std::this_thread::sleep_for(kCancelPoll);
        }
        continue;
      }
      event = std::move(transfer->events.front());
      transfer->events.pop_front();
      last = transfer->ended && transfer->events.empty();
      failed = transfer->failed;
      if (!last && !event->body.IsEmpty())
        transfer->queued_bytes -= event->body.Size();
      if (transfer->paused && transfer->queued_bytes <= kMaxQueuedBytes / 2) {
        transfer->paused = false;
        go_on = true;
      }
    }
    // The client may be called here, on no callback of its own.
    if (go_on)
      client->ResumeRepeatDownloading(request_id);
    if (last) {
      ended = true;
      if (failed) {
        error = [NSError
            errorWithDomain:NSURLErrorDomain
                       code:NSURLErrorUnknown
                   userInfo:[NSDictionary
                                dictionaryWithObject:Text(event->message)
                                              forKey:NSLocalizedDescriptionKey]];
      }
      break;
    }
    if (!task->response_) {
      NSMutableDictionary* headers = [NSMutableDictionary dictionary];
      for (const auto& header : event->headers) {
        std::string lower = header.first;
        for (char& c : lower)
          c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        [headers setObject:Text(header.second) forKey:HeaderName(lower)];
      }
      task->response_ =
          [[NSHTTPURLResponse alloc] initWithURL:[task->request_ URL]
                                      statusCode:event->status_code
                                     HTTPVersion:@"HTTP/1.1"
                                    headerFields:headers];
    }
    if (!event->body.IsEmpty() &&
        [delegate respondsToSelector:@selector(URLSession:
                                                 dataTask:didReceiveData:)]) {
      NSAutoreleasePool* chunk_pool = [NSAutoreleasePool new];
      [delegate URLSession:session
                  dataTask:task
            didReceiveData:[NSData dataWithBytes:event->body.Data()
                                          length:event->body.Size()]];
      [chunk_pool release];
    }
  }
  // A cancelled transfer stops here; no callback runs once the client is
  // gone.
  client.reset();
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
  __atomic_store_n(&suspended_, NO, __ATOMIC_RELEASE);
  if (resumed_ || session_->invalidated_)
    return;
  resumed_ = YES;
  dispatch_async_f(session_->queue_, [self retain], &RunTask);
}

- (void)suspend {
  __atomic_store_n(&suspended_, YES, __ATOMIC_RELEASE);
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

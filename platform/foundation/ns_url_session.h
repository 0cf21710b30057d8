// Foundation's URL session for Linux, as far as the music decoder's
// resource loader uses it: data tasks reported through the delegate forms
// (GNUstep's gcc build has no blocks and no NSURLSession of its own).
//
//   NSURLSession* session = [NSURLSession
//       sessionWithConfiguration:[NSURLSessionConfiguration
//                                    defaultSessionConfiguration]
//                       delegate:self
//                  delegateQueue:nil];
//   [[session dataTaskWithRequest:request] resume];
//   // on the session's queue: URLSession:dataTask:didReceiveData: for each
//   // piece of the body as it arrives, then
//   // URLSession:task:didCompleteWithError:
//   [session finishTasksAndInvalidate];
//
// How it differs from the platform:
// - Requests are GETs through the SDK's HTTP client (libcurl): TLS trusts
//   the system store plus the file named by the config key kHttpCaFileKey.
//   Of the request's headers only "Range" is sent.
// - There is no didReceiveResponse: a task's response exists from its first
//   didReceiveData call (or its completion) on.
// - Delegate calls run on a serial queue of the session's own (the
//   delegateQueue argument is ignored); tasks of one session run one after
//   another. The session holds its delegate until it is invalidated. A
//   cancelled task stops its transfer, and a suspended one its deliveries,
//   within some 20 ms; a transfer pauses once 256 KiB of its reply wait
//   for delivery, so a suspended task or a slow delegate holds no more.
// - Transport failures complete with an NSURLErrorDomain error whose code is
//   NSURLErrorUnknown and whose description is the HTTP client's message.
#ifndef PLATFORM_FOUNDATION_NS_URL_SESSION_H_
#define PLATFORM_FOUNDATION_NS_URL_SESSION_H_

#import <Foundation/Foundation.h>

#include "platform/dispatch/dispatch.h"

@class NSURLSession;
@class NSURLSessionTask;
@class NSURLSessionDataTask;

@interface NSURLSessionConfiguration : NSObject
+ (NSURLSessionConfiguration*)defaultSessionConfiguration;
@end

@protocol NSURLSessionDelegate <NSObject>
@end

@protocol NSURLSessionTaskDelegate <NSURLSessionDelegate>
@optional
- (void)URLSession:(NSURLSession*)session
                    task:(NSURLSessionTask*)task
    didCompleteWithError:(NSError*)error;
@end

@protocol NSURLSessionDataDelegate <NSURLSessionTaskDelegate>
@optional
- (void)URLSession:(NSURLSession*)session
          dataTask:(NSURLSessionDataTask*)task
    didReceiveData:(NSData*)data;
@end

@interface NSURLSession : NSObject {
 @public
  id delegate_;
  dispatch_queue_t queue_;
  BOOL invalidated_;
}
+ (NSURLSession*)sessionWithConfiguration:(NSURLSessionConfiguration*)configuration
                                 delegate:(id<NSURLSessionDelegate>)delegate
                            delegateQueue:(NSOperationQueue*)queue;
- (NSURLSessionDataTask*)dataTaskWithRequest:(NSURLRequest*)request;
// Lets running tasks finish, then drops the delegate.
- (void)finishTasksAndInvalidate;
@end

@interface NSURLSessionTask : NSObject {
 @public
  NSURLSession* session_;
  NSURLRequest* request_;
  NSURLResponse* response_;
  BOOL cancelled_;
  BOOL resumed_;
  BOOL suspended_;
}
// Starts the task, or lets a suspended one go on.
- (void)resume;
// Stops delivering the reply until resume; the transfer pauses once the
// little it has buffered meanwhile is full.
- (void)suspend;
// A cancelled task reports nothing more to the delegate.
- (void)cancel;
- (NSURLRequest*)originalRequest;
- (NSURLResponse*)response;
@end

@interface NSURLSessionDataTask : NSURLSessionTask
@end

#endif  // PLATFORM_FOUNDATION_NS_URL_SESSION_H_

// The application's control of the SDK's logging from Objective-C: the
// minimum level, the log directory and a delegate that receives every line.
//
//   [ZRVoxCoreLog setLogLevel:3];          // warnings and worse
//   [ZRVoxCoreLog setLogPath:nil];         // the default directory
//   [ZRVoxCoreLog setLogCallback:self];    // retained until replaced
//   ...
//   [ZRVoxCoreLog setLogCallback:nil];     // no onLog:level: runs any more
//
// Levels as in zr_voxcore_log.h: 0 and 1 all, 2 info, 3 warning, 4 error,
// 5 fatal, 6 none; any other value counts as 6.
//
// Threading: the class methods may be called on any thread. onLog:level:
// runs on the SDK's logging thread, inside an autorelease pool of its own;
// a line that is not valid UTF-8 arrives with U+FFFD in place of the bad
// bytes. Once setLogCallback: returns, the previous delegate receives
// nothing more and has been released.
#ifndef SDK_VOXCORE_INCLUDE_ZR_VOXCORE_LOG_OBJC_H_
#define SDK_VOXCORE_INCLUDE_ZR_VOXCORE_LOG_OBJC_H_

#import <Foundation/Foundation.h>

@protocol ZRVoxCoreLogDelegate <NSObject>
@optional
// One line (prefix and final line feed included) with its level: 2 info,
// 3 warning, 4 error, 5 fatal.
- (void)onLog:(NSString*)line level:(NSInteger)level;
@end

@interface ZRVoxCoreLog : NSObject
+ (void)setLogLevel:(NSInteger)level;
// nil: the default directory.
+ (void)setLogPath:(NSString*)path;
// nil removes the delegate.
+ (void)setLogCallback:(id<ZRVoxCoreLogDelegate>)delegate;
@end

#endif  // SDK_VOXCORE_INCLUDE_ZR_VOXCORE_LOG_OBJC_H_

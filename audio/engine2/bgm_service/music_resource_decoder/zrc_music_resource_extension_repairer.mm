#import "audio/engine2/bgm_service/music_resource_decoder/zrc_music_resource_extension_repairer.h"

#include <errno.h>

#include <string>

#include "audio/engine2/bgm_service/music_resource_decoder/temporary_directory.h"
#include "nuvela_base/logger/logging.h"

namespace {

constexpr int32_t kLogInfo = 0;
constexpr int32_t kLogWarning = 1;

const char* Utf8(NSString* text) {
  const char* bytes = text ? [text UTF8String] : nullptr;
  return bytes ? bytes : "";
}

}  // namespace

@implementation VoxCore_ZRCMusicResourceExtensionRepairer

- (instancetype)initWithFilePath:(NSString*)path {
  self = [super init];
  if (self) {
    fileManager_ = [[NSFileManager defaultManager] retain];
    rawFilePath_ = [path copy];
  }
  return self;
}

- (void)dealloc {
  [self deleteHardLinkFile];
  [rawFilePath_ release];
  [fileManager_ release];
  [super dealloc];
}

- (NSString*)rawFilePath {
  return rawFilePath_;
}

- (void)setRawFilePath:(NSString*)path {
  if (![self needUpdateRawFilePath:path])
    return;
  [rawFilePath_ release];
  rawFilePath_ = [path copy];
  [self deleteHardLinkFile];
}

- (BOOL)needUpdateRawFilePath:(NSString*)path {
  if (!path && !rawFilePath_)
    return NO;
  if (!path || !rawFilePath_)
    return YES;
  return ![path isEqualToString:rawFilePath_];
}

- (NSString*)hardLinkFilePath {
  return hardLinkFilePath_;
}

- (NSString*)repairedFilePath {
  if ([self needRepair:rawFilePath_])
    return [self repairRawFilePath];
  return rawFilePath_;
}

- (NSString*)repairRawFilePath {
  if (hardLinkFilePath_)
    return hardLinkFilePath_;
  return [self repairFilePathInternal];
}

- (NSString*)repairFilePathInternal {
  NSString* target = [self convertToRegularFile:rawFilePath_];
  if ([self needRepair:target]) {
    NSString* link = [self createHardLinkFileWithExtension:target];
    [hardLinkFilePath_ release];
    hardLinkFilePath_ = [link copy];
    if (link) {
      nuvela::LogPrint(kLogInfo, __FILE__, __LINE__,
                       "AudioEngine: repair file, file path details[%s to %s]",
                       Utf8(rawFilePath_), Utf8(link));
      return link;
    }
  }
  return rawFilePath_;
}

- (NSString*)convertToRegularFile:(NSString*)path {
  NSString* type = [self getFileType:path];
  if ([type isEqualToString:NSFileTypeRegular])
    return path;
  if ([type isEqualToString:NSFileTypeSymbolicLink])
    return [self removeSymbolicLink:path];
  return nil;
}

- (NSString*)getFileType:(NSString*)path {
  if (!path)
    return NSFileTypeUnknown;
  NSDictionary* attributes = [fileManager_ fileAttributesAtPath:path
                                                   traverseLink:NO];
  NSString* type = [attributes fileType];
  if (!type)
    return NSFileTypeUnknown;
  return type;
}

- (NSString*)removeSymbolicLink:(NSString*)path {
  // GNUstep's name for destinationOfSymbolicLinkAtPath:error:.
  errno = 0;
  NSString* destination = [fileManager_ pathContentOfSymbolicLinkAtPath:path];
  if (!destination) {
    nuvela::LogPrint(
        kLogWarning, __FILE__, __LINE__,
        "AudioEngine: remove symbolic link of file[%s] failed[error code:%ld]",
        Utf8(path), static_cast<long>(errno));
    return nil;
  }
  if (![destination isAbsolutePath]) {
    destination = [[path stringByDeletingLastPathComponent]
        stringByAppendingPathComponent:destination];
  }
  return destination;
}

- (BOOL)isValidFilePath:(NSString*)path {
  return [path length] > 0 && ![path hasPrefix:@"http"] &&
         [path isAbsolutePath] && [fileManager_ fileExistsAtPath:path];
}

- (BOOL)needRepair:(NSString*)path {
  return [self isValidFilePath:path] && [[path pathExtension] length] == 0;
}

- (BOOL)canDelete:(NSString*)path {
  return [self isValidFilePath:path] &&
         [fileManager_ isDeletableFileAtPath:path];
}

- (NSString*)createHardLinkFileWithExtension:(NSString*)path {
  NSString* name = [path lastPathComponent];
  if ([name length] == 0)
    return nil;
  NSString* directory = [NSString
      stringWithUTF8String:nuvela::MusicTemporaryDirectory().c_str()];
  NSString* link =
      [NSString stringWithFormat:@"%@%@_nq_link.mp3", directory, name];
  [self deleteFile:link];
  // GNUstep's name for linkItemAtPath:toPath:error: (a hard link).
  errno = 0;
  if ([fileManager_ linkPath:path toPath:link handler:nil])
    return link;
  nuvela::LogPrint(kLogWarning, __FILE__, __LINE__,
                   "AudioEngine:  create hard link file failed[error "
                   "code:%ld], file path details[%s to %s]",
                   static_cast<long>(errno), Utf8(path), Utf8(link));
  return nil;
}

- (void)deleteFile:(NSString*)path {
  if (![self canDelete:path])
    return;
  NSError* error = nil;
  if (![fileManager_ removeItemAtPath:path error:&error]) {
    nuvela::LogPrint(kLogWarning, __FILE__, __LINE__,
                     "AudioEngine: delete file[path:%s] failed[error code:%ld]",
                     Utf8(path), static_cast<long>([error code]));
  }
}

- (void)deleteHardLinkFile {
  if (hardLinkFilePath_)
    [self deleteFile:hardLinkFilePath_];
  [hardLinkFilePath_ release];
  hardLinkFilePath_ = nil;
}

@end

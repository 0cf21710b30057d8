// VoxCore_ZRCMusicResourceExtensionRepairer: gives a local music file
// without an extension a hard link named "<name>_nq_link.mp3" in the
// temporary directory (the asset reader picks its decoder by extension),
// resolving a symbolic link first, and deletes the link again when the raw
// path changes or the repairer is released.
//
//   VoxCore_ZRCMusicResourceExtensionRepairer* repairer =
//       [[VoxCore_ZRCMusicResourceExtensionRepairer alloc]
//           initWithFilePath:@"/music/track"];
//   [repairer repairedFilePath];   // "<tmp>/track_nq_link.mp3"
//   [repairer release];            // the link is deleted
//
// Paths beginning with "http" are never repaired or deleted. Failed file
// operations are logged and leave the raw path in use.
//
// Threading: one thread at a time.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_ZRC_MUSIC_RESOURCE_EXTENSION_REPAIRER_H_
#define AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_ZRC_MUSIC_RESOURCE_EXTENSION_REPAIRER_H_

#import <Foundation/Foundation.h>

@interface VoxCore_ZRCMusicResourceExtensionRepairer : NSObject {
  NSString* rawFilePath_;
  NSFileManager* fileManager_;
  NSString* hardLinkFilePath_;
}

- (instancetype)initWithFilePath:(NSString*)path;
- (NSString*)rawFilePath;
// Stores |path| and deletes the current link when the path changes.
- (void)setRawFilePath:(NSString*)path;
- (BOOL)needUpdateRawFilePath:(NSString*)path;
- (NSString*)hardLinkFilePath;
// The link's path when the raw path needs one (made on first use), else
// the raw path.
- (NSString*)repairedFilePath;
- (NSString*)repairRawFilePath;
- (NSString*)repairFilePathInternal;
// A regular file: itself; a symbolic link: its destination; else nil.
- (NSString*)convertToRegularFile:(NSString*)path;
- (NSString*)getFileType:(NSString*)path;
- (NSString*)removeSymbolicLink:(NSString*)path;
- (BOOL)isValidFilePath:(NSString*)path;
- (BOOL)needRepair:(NSString*)path;
- (BOOL)canDelete:(NSString*)path;
- (NSString*)createHardLinkFileWithExtension:(NSString*)path;
- (void)deleteFile:(NSString*)path;
- (void)deleteHardLinkFile;
@end

#endif  // AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_ZRC_MUSIC_RESOURCE_EXTENSION_REPAIRER_H_

// VoxCore_ZRCFixNoSuffixUrlLoader: the resource-loader delegate of an asset
// whose URL is the placeholder "nuvela://dummy.mp3": it fetches the real
// network URL with HTTP range requests and declares a content type, its
// own when it has one, else the response's MIME type's, else guessed from
// the first bytes ("M4A" in them: AVFileTypeAppleM4A, else
// AVFileTypeMPEGLayer3).
//
//   VoxCore_ZRCFixNoSuffixUrlLoader* loader =
//       [[VoxCore_ZRCFixNoSuffixUrlLoader alloc] initWithURL:url fileType:nil];
//   [[asset resourceLoader] setDelegate:loader queue:queue];
//
// A content-information request asks for at least 16 bytes (and answers
// with what was asked); the length comes from "Content-Range".
//
// Threading: requests arrive on the loader's queue and complete on the URL
// session's queue; the loader keeps no state between requests.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_ZRC_FIX_NO_SUFFIX_URL_LOADER_H_
#define AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_ZRC_FIX_NO_SUFFIX_URL_LOADER_H_

#import <Foundation/Foundation.h>

#import "platform/av_foundation/av_foundation.h"

@interface VoxCore_ZRCFixNoSuffixUrlLoader : NSObject <AVAssetResourceLoaderDelegate> {
  NSURL* url_;
  NSString* fileType_;
}
- (instancetype)initWithURL:(NSURL*)url fileType:(NSString*)fileType;
- (NSURL*)url;
- (NSString*)fileType;
- (NSString*)probeAudioTypeWithHeadData:(NSData*)head
                            contentType:(NSString*)contentType;
@end

#endif  // AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_ZRC_FIX_NO_SUFFIX_URL_LOADER_H_

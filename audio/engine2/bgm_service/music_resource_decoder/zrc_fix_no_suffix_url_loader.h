// VoxCore_ZRCFixNoSuffixUrlLoader: the resource-loader delegate of an asset
// whose URL is the placeholder "nuvela://dummy.mp3": it fetches the real
// network URL and declares a content type, its own when it has one, else
// the response's MIME type's, else recognised from the first bytes (Ogg,
// FLAC, Matroska, RIFF/WAVE, MP3 with an ID3 tag, ADTS AAC, MP4, M4A by
// the brands of its "ftyp" box; anything else is taken for MP3).
//
//   VoxCore_ZRCFixNoSuffixUrlLoader* loader =
//       [[VoxCore_ZRCFixNoSuffixUrlLoader alloc] initWithURL:url fileType:nil];
//   [[asset resourceLoader] setDelegate:loader queue:queue];
//
// The loader's requests share one stream of the resource, an open range
// ("Range: bytes=<first>-") read forward as they ask for bytes and
// suspended 1 MiB ahead of them. It keeps the first 16 MiB (the probe and
// the reader both start there) and the latest 4 MiB past them. A request
// far ahead moves the stream there when the server honours ranges; a
// server that ignores them (200) is read on in the same transfer, and only
// a request behind the bytes kept reopens it. A transfer cut off is
// resumed from its first missing byte where the server honours ranges, up
// to three times without progress; then (at once where ranges are
// ignored) the requests fail. The length comes from "Content-Range", or from
// "Content-Length" of a 200; without either, the resource ends where its
// stream does, whatever the bytes inside claim.
//
// Threading: requests arrive on the loader's queue and are answered there
// or on the URL session's queue as their bytes arrive.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_ZRC_FIX_NO_SUFFIX_URL_LOADER_H_
#define AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_ZRC_FIX_NO_SUFFIX_URL_LOADER_H_

#import <Foundation/Foundation.h>

#import "platform/av_foundation/av_foundation.h"

struct VoxCore_NoSuffixDownload;

@interface VoxCore_ZRCFixNoSuffixUrlLoader : NSObject <AVAssetResourceLoaderDelegate> {
  NSURL* url_;
  NSString* fileType_;
  struct VoxCore_NoSuffixDownload* download_;
}
- (instancetype)initWithURL:(NSURL*)url fileType:(NSString*)fileType;
// A loader of |loader|'s URL that reads through its stream and the bytes
// it keeps (another type tried for the same resource fetches nothing
// again).
- (instancetype)initWithLoader:(VoxCore_ZRCFixNoSuffixUrlLoader*)loader
                      fileType:(NSString*)fileType;
- (NSURL*)url;
- (NSString*)fileType;
- (NSString*)probeAudioTypeWithHeadData:(NSData*)head
                            contentType:(NSString*)contentType;
@end

#endif  // AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_ZRC_FIX_NO_SUFFIX_URL_LOADER_H_

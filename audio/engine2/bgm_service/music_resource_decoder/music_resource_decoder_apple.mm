#include "audio/engine2/bgm_service/music_resource_decoder/music_resource_decoder_apple.h"

#include <strings.h>

#import "audio/engine2/bgm_service/music_resource_decoder/zrc_music_resource_decoder_apple.h"
#include "nuvela_base/logger/logging.h"

@interface VoxCore_ZRCMusicResourceDecoderAppleDelegateAdapter
    : NSObject <ZRCMusicResourceDecoderAppleDelegate> {
  nuvela::MusicResourceDecodeCallback* callback_;  // not owned
}
- (void)setCallback:(nuvela::MusicResourceDecodeCallback*)callback;
@end

@implementation VoxCore_ZRCMusicResourceDecoderAppleDelegateAdapter

- (void)dealloc {
  nuvela::LogPrint(0, __FILE__, __LINE__,
                   "Release - AudioFileReaderAppleDelegateBridge");
  [super dealloc];
}

- (void)setCallback:(nuvela::MusicResourceDecodeCallback*)callback {
  callback_ = callback;
}

- (void)audioFileReader:(VoxCore_ZRCMusicResourceDecoderApple*)reader
        didGetAudioData:(std::shared_ptr<nuvela::AudioFrame>*)frame {
  (void)reader;
  if (callback_)
    callback_->OnDecodedData(*frame);
}

- (void)audioFileReader:(VoxCore_ZRCMusicResourceDecoderApple*)reader
                onError:(NSError*)error {
  (void)reader;
  if (!callback_)
    return;
  const char* text = [[error localizedDescription] UTF8String];
  callback_->OnDecodeError(static_cast<int64_t>([error code]),
                           text ? text : "");
}

- (void)audioFileReaderDidComplete:(VoxCore_ZRCMusicResourceDecoderApple*)reader {
  (void)reader;
  if (callback_)
    callback_->OnDecodeEnd();
}

@end

namespace nuvela {

struct MusicResourceDecoderApplePlatform {
  VoxCore_ZRCMusicResourceDecoderApple* decoder = nil;
  VoxCore_ZRCMusicResourceDecoderAppleDelegateAdapter* adapter = nil;
};

namespace {
constexpr char kFileScheme[] = "file://";
}  // namespace

namespace {

// A class's first message sets up its method table; with the GNU runtime a
// second thread messaging the class meanwhile can be handed a null method,
// and decoders are made on many threads at once. Each class gets its first
// message here, once, before any decoder is built.
bool PrepareDecoderClasses() {
  [NSAutoreleasePool class];
  [VoxCore_ZRCMusicResourceDecoderApple class];
  [VoxCore_ZRCMusicResourceDecoderAppleDelegateAdapter class];
  return true;
}

}  // namespace

MusicResourceDecoderApple::MusicResourceDecoderApple()
    : platform_(std::make_unique<MusicResourceDecoderApplePlatform>()) {
  static const bool classes_prepared = PrepareDecoderClasses();
  (void)classes_prepared;
  NSAutoreleasePool* pool = [NSAutoreleasePool new];
  platform_->decoder = [[VoxCore_ZRCMusicResourceDecoderApple alloc] init];
  platform_->adapter =
      [[VoxCore_ZRCMusicResourceDecoderAppleDelegateAdapter alloc] init];
  [platform_->decoder setDelegate:platform_->adapter];
  [pool release];
}

MusicResourceDecoderApple::~MusicResourceDecoderApple() {
  NSAutoreleasePool* pool = [NSAutoreleasePool new];
  [platform_->decoder setDelegate:nil];
  [platform_->decoder release];
  [platform_->adapter release];
  [pool release];
}

int32_t MusicResourceDecoderApple::Open(const std::string& url) {
  std::string path = url;
  const size_t prefix = sizeof(kFileScheme) - 1;
  if (path.size() >= prefix &&
      strncasecmp(path.c_str(), kFileScheme, prefix) == 0) {
    path.erase(0, prefix);
  }
  NSAutoreleasePool* pool = [NSAutoreleasePool new];
  NSString* text = [[[NSString alloc] initWithBytes:path.data()
                                             length:path.size()
                                           encoding:NSUTF8StringEncoding]
      autorelease];
  const BOOL opened = text && [platform_->decoder openFile:text];
  [pool release];
  return opened ? 0 : -1;
}

void MusicResourceDecoderApple::Close() {
  NSAutoreleasePool* pool = [NSAutoreleasePool new];
  [platform_->decoder close];
  [pool release];
}

bool MusicResourceDecoderApple::Seek(int64_t position_ms) {
  NSAutoreleasePool* pool = [NSAutoreleasePool new];
  [platform_->decoder seekToTimestamp:position_ms];
  [pool release];
  return true;
}

void MusicResourceDecoderApple::SetOutputFormat(int32_t sample_rate,
                                                int32_t channels) {
  [platform_->decoder setSampleRate:sample_rate channels:channels];
}

void MusicResourceDecoderApple::SetCallback(
    MusicResourceDecodeCallback* callback) {
  [platform_->adapter setCallback:callback];
}

void MusicResourceDecoderApple::Decode() {
  NSAutoreleasePool* pool = [NSAutoreleasePool new];
  [platform_->decoder decode];
  [pool release];
}

int64_t MusicResourceDecoderApple::GetDuration() {
  NSAutoreleasePool* pool = [NSAutoreleasePool new];
  const int64_t duration = [platform_->decoder getDuration];
  [pool release];
  return duration;
}

void* MusicResourceDecoderApple::platform_decoder() const {
  return platform_->decoder;
}

std::unique_ptr<MusicResourceDecoder> CreateMusicResourceDecoderApple() {
  return std::make_unique<MusicResourceDecoderApple>();
}

}  // namespace nuvela

// The GNUstep classes that cache an object when they first initialise (the
// default file manager, the URL classes, the HTTP response the URL session
// stand-in makes), initialised at once: a test calls it before its first
// test, and its leak suppression names this function ("leak:
// WarmGnustepClassCaches"), so that those one-time objects excuse nothing
// in the tests' own frames.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_TEST_GNUSTEP_WARM_UP_H_
#define AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_TEST_GNUSTEP_WARM_UP_H_

namespace nuvela {
namespace test {

void WarmGnustepClassCaches();

}  // namespace test
}  // namespace nuvela

#endif  // AUDIO_ENGINE2_BGM_SERVICE_MUSIC_RESOURCE_DECODER_TEST_GNUSTEP_WARM_UP_H_

#include "audio/engine2/audio_device2/audio_dump.h"

#include <atomic>

namespace nuvela {

namespace {

std::atomic<AudioDumpObserver*> g_observer{nullptr};

void Observe(const char* point) {
  if (AudioDumpObserver* observer = g_observer.load(std::memory_order_acquire))
    observer->OnAudioDump(point);
}

}  // namespace

void DumpPcmData(const char* point, int32_t, int32_t, int32_t, const void*) {
  Observe(point);
}

void DumpAudioFrame(const char* point, const AudioFrame&) {
  Observe(point);
}

void DumpRawData(const char* point, const char*, const void*, int32_t) {
  Observe(point);
}

void CloseAllAudioDumps() {}

void SetAudioDumpObserverForTesting(AudioDumpObserver* observer) {
  g_observer.store(observer, std::memory_order_release);
}

}  // namespace nuvela

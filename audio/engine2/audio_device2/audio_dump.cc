/*
 * Hands audio bytes to the debug-dump writer under a named point. Each dump call tells the
 * observer first, then drops empty input, and only then turns to the writer. The PCM calls also
 * ask whether the point is enabled before they build a file name. Observer and writer override are
 * process-wide atomic pointers that are not owned here.
 */
#include "audio/engine2/audio_device2/audio_dump.h"

#include <stdio.h>

#include <atomic>
#include <string>

#include "nuvela_base/dump/dump_writer.h"

namespace nuvela {

// The list must have exactly kAudioDumpPointCount entries. A missing one would leave a null
// pointer at the end, which the loops below would turn into a string; an extra one does not
// compile.
const char* const kAudioDumpPoints[kAudioDumpPointCount] = {
    "audio_raw_capture",
    "audio_before_dsp_processed",
    "audio_dsp_processed",
    "audio_user_capture_processed",
    "audio_effects_processed",
    "audio_resampled_for_send",
    "audio_mixed_bgm",
    "audio_mixed_custom_track",
    "audio_mixed_loopback",
    "audio_user_send_stream_processed",
    "audio_loopback_raw_capture",
    "audio_loopback_resampled",
    "audio_loopback_dsp_processed",
    "audio_remote_tracks",
    "audio_user_playout_processed",
    "audio_ear_monitoring",
    "audio_dsp_command",
};

namespace {

// Stores release and loads acquire, so a dumping thread that sees a new pointer also sees the
// object as it was set up before the store.
std::atomic<AudioDumpObserver*> g_observer{nullptr};
std::atomic<DumpWriter*> g_writer_for_testing{nullptr};

void Observe(const char* point) {
  // The pointer is loaded once into a local, so removing the observer between the test and the
  // call cannot produce a null call.
  if (AudioDumpObserver* observer = g_observer.load(std::memory_order_acquire))
    observer->OnAudioDump(point);
}

// The point's name as the writer takes it. The engine's points come from a
// table made once, so that a dump call on the real-time thread allocates
// nothing while dumping is off; other names are copied into |scratch|.
const std::string& PointName(const char* point, std::string* scratch) {
  // Initialization of a local static is thread-safe, and the table is never freed, so returned
  // references hold until the process ends.
  static const std::string* const names = [] {
    auto* table = new std::string[kAudioDumpPointCount];
    for (size_t i = 0; i < kAudioDumpPointCount; ++i)
      table[i] = kAudioDumpPoints[i];
    return table;
  }();
  for (size_t i = 0; i < kAudioDumpPointCount; ++i) {
    // Compares text, not addresses, so a caller may pass its own literal.
    if (names[i] == point)
      return names[i];
  }
  *scratch = point;
  // The result may refer to |scratch|, which the caller must keep alive as long as the name.
  return *scratch;
}

// 48000 and 2 give "48000-2.pcm". Two values of 11 characters, the hyphen, the suffix and the
// terminator take 28 bytes, so 32 are enough.
std::string PcmFileName(int32_t sample_rate, int32_t channels) {
  char name[32];
  snprintf(name, sizeof(name), "%d-%d.pcm", sample_rate, channels);
  return name;
}

}  // namespace

DumpWriter* GetAudioDumpWriter() {
  // The override is looked up on every call, so a swap takes effect with the next dump.
  if (DumpWriter* writer =
          g_writer_for_testing.load(std::memory_order_acquire)) {
    return writer;
  }
  static DumpWriter* const writer = DumpWriter::GetInstance();
  return writer;
}

void DumpPcmData(const char* point,
                 int32_t sample_rate,
                 int32_t channels,
                 int32_t length,
                 const void* data) {
  Observe(point);
  // Negative lengths must stop here, since the cast to size_t below would make them huge.
  if (length <= 0 || !data)
    return;
  DumpWriter* writer = GetAudioDumpWriter();
  std::string scratch;
  const std::string& name = PointName(point, &scratch);
  if (!writer->IsEnabled(name))
    return;
  writer->WriteDump(name, PcmFileName(sample_rate, channels), data,
                    static_cast<size_t>(length), std::string());
}

void DumpAudioFrame(const char* point, const AudioFrame& frame) {
  Observe(point);
  if (frame.size() == 0 || !frame.data())
    return;
  DumpWriter* writer = GetAudioDumpWriter();
  std::string scratch;
  const std::string& name = PointName(point, &scratch);
  if (!writer->IsEnabled(name))
    return;
  writer->WriteDump(name, PcmFileName(frame.sample_rate(), frame.channels()),
                    frame.data(), static_cast<size_t>(frame.size()),
                    std::string());
}

void DumpRawData(const char* point,
                 const char* file_name,
                 const void* bytes,
                 int32_t length) {
  Observe(point);
  if (length <= 0 || !bytes || !file_name)
    return;
  GetAudioDumpWriter()->WriteDump(point, file_name, bytes,
                                  static_cast<size_t>(length), std::string());
}

// Closes the listed points only; files under other names stay open. It acts on the writer
// installed now, so after a swap it does not reach the former one.
void CloseAllAudioDumps() {
  DumpWriter* writer = GetAudioDumpWriter();
  for (const char* point : kAudioDumpPoints)
    writer->CloseDump(point, std::string());
}

void SetAudioDumpObserverForTesting(AudioDumpObserver* observer) {
  g_observer.store(observer, std::memory_order_release);
}

void SetAudioDumpWriter(DumpWriter* writer) {
  g_writer_for_testing.store(writer, std::memory_order_release);
}

}  // namespace nuvela

// SpeakerEmbeddingExtractor: 16 kHz mono speech to a 192-value speaker
// embedding. 80 log-mel filter-bank features every 10 ms (25 ms frames),
// their mean over the utterance removed, go through the CAM++ speaker
// network (model file 42: "campplus.qvex.nuvelaparams" and
// "campplus.qvex.nuvelabin") run by the inference wrapper.
//
//   SpeakerEmbeddingExtractor extractor;
//   extractor.Initialize(dir + "/campplus.qvex.nuvelaparams",
//                        dir + "/campplus.qvex.nuvelabin");        // true
//   std::vector<float> e = extractor.Extract(pcm, 16000);          // 192 values
//   extractor.ExtractSpeakerEmbeddingFromFile("enrol.wav");        // any rate,
//                                                                   // any channels
//
// Embeddings are the network's output, not normalised; an empty vector
// means no embedding (no model, under 400 samples, a network of another
// output size, an unreadable file).
//
// Threads: any; every operation holds the extractor's lock, except that a
// file is read and converted outside it.
#ifndef SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_SPEAKER_EMBEDDING_EXTRACTOR_H_
#define SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_SPEAKER_EMBEDDING_EXTRACTOR_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class InferenceNet;

namespace nuvela {

class SpeakerEmbeddingExtractor {
 public:
  // The front end: 16 kHz, 400-sample frames every 160 samples, 80 bins.
  static constexpr int32_t kSampleRate = 16000;
  static constexpr int32_t kFrameLength = 400;
  static constexpr int32_t kFrameShift = 160;
  static constexpr int32_t kMelBins = 80;
  static constexpr size_t kEmbeddingSize = 192;

  SpeakerEmbeddingExtractor();
  SpeakerEmbeddingExtractor(const SpeakerEmbeddingExtractor&) = delete;
  SpeakerEmbeddingExtractor& operator=(const SpeakerEmbeddingExtractor&) =
      delete;
  ~SpeakerEmbeddingExtractor();

  // Loads the network (2 runtime threads); true at once when loaded.
  bool Initialize(const std::string& param_path,
                  const std::string& weights_path);
  std::vector<float> Extract(const int16_t* samples, int32_t count);
  // Reads a 16-bit or float WAV file of any rate and channel count,
  // converts it to 16 kHz mono and embeds it.
  std::vector<float> ExtractSpeakerEmbeddingFromFile(const std::string& path);
  bool IsLoaded();
  // Unloads the network.
  void Release();

  // Log-mel features of |n| samples (scaled to [-1, 1)) into |features|,
  // kMelBins per frame, frame after frame; returns the frame count:
  // 1 + (n - 400) / 160 for n >= 400, else 0.
  static int32_t ComputeFbank(const float* x, size_t n,
                              std::vector<float>* features);

 private:
  std::mutex mutex_;
  std::unique_ptr<InferenceNet> net_;
  bool loaded_ = false;
};

}  // namespace nuvela

#endif  // SDK_EXTENSIONS_VOICEPRINT_DENOISE_IMPL_SPEAKER_EMBEDDING_EXTRACTOR_H_

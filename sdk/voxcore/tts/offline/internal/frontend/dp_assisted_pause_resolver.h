// Duration-predictor pause repair for one synthesis group: runs the
// duration predictor once (the preflight), finds dictionary words inside
// which it put an over-long pause, inserts "，" and a PAD in front of each,
// predicts again and shortens the syllable and PAD before each inserted
// comma. The result is what the group is synthesized from.
//
//   DpPauseRepairSettings settings;          // on, 18 frames, 0.7, 0.7
//   settings.comma_id = symbols.IdOf("，");
//   settings.pad_id = symbols.PadId();
//   DpAssistedPauseResolver resolver(&frontend, &synthesizer, settings);
//   PreparedSynthesisInput input;
//   resolver.Resolve(std::move(group), &input, &timings, speed);
//   // input.token_ids, input.durations.durations, input.inserted_pause_indices
//
// Threading: the offline synthesis thread; the frontend and synthesizer
// must outlive the resolver.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_DP_ASSISTED_PAUSE_RESOLVER_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_DP_ASSISTED_PAUSE_RESOLVER_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "sdk/voxcore/tts/offline/internal/frontend/frontend.h"
#include "sdk/voxcore/tts/offline/internal/inference/mixed_vits_synthesizer.h"
#include "sdk/voxcore/tts/offline/rtf_statistics.h"

namespace voxcore {
namespace offline {

struct DpPauseRepairSettings {
  // Off: the preflight's result is used unchanged.
  bool enabled = true;
  // Frames of a tone token plus its in-word PAD that count as a pause; > 0.
  int32_t anomaly_limit = 18;
  // Factors (0, 1] for the syllable end and the PAD before a new comma.
  float first_scale = 0.7f;
  float second_scale = 0.7f;
  // Ids of "，" and "_"; >= 0 when enabled.
  int32_t comma_id = -1;
  int32_t pad_id = -1;
};

// The token sequence a group is synthesized from.
struct PreparedSynthesisInput {
  std::vector<int32_t> token_ids;
  // Indices in token_ids of the clause separators.
  std::vector<size_t> clause_separators;
  // For each front-end token, its index in token_ids.
  std::vector<size_t> token_index_map;
  // The prediction for token_ids.
  PreparedSynthesis durations;
  // Index in token_ids of each inserted comma.
  std::vector<size_t> inserted_pause_indices;
};

// Runs the synthesizer's duration preflight on |output|'s tokens; its wall
// time goes to timings->inference_us, the graph's to network_us. -1 with
// "ENCDP duration preflight failed" when it fails or miscounts.
int32_t RunDurationPreflight(MixedVitsSynthesizer* synthesizer,
                             const FrontendOutput& output,
                             PreparedSynthesis* durations,
                             OfflineTtsTimings* timings,
                             float speed);

class DpAssistedPauseResolver {
 public:
  DpAssistedPauseResolver(const Frontend* frontend,
                          MixedVitsSynthesizer* synthesizer,
                          const DpPauseRepairSettings& settings);
  DpAssistedPauseResolver(const DpAssistedPauseResolver&) = delete;
  DpAssistedPauseResolver& operator=(const DpAssistedPauseResolver&) = delete;

  // Consumes |output|. 0, or -1 (logged) with |*prepared| empty.
  int32_t Resolve(FrontendOutput&& output,
                  PreparedSynthesisInput* prepared,
                  OfflineTtsTimings* timings,
                  float speed);

 private:
  bool SettingsValid() const;

  const Frontend* const frontend_;
  MixedVitsSynthesizer* const synthesizer_;
  const DpPauseRepairSettings settings_;
};

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_DP_ASSISTED_PAUSE_RESOLVER_H_

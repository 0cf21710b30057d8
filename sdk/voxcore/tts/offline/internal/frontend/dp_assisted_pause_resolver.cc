/*
 * Predicts token durations and, when repair is enabled and finds odd pauses, inserts pause tokens
 * and predicts again. Resolve drives it all: RunDurationPreflight, anomaly detection, token
 * insertion, moving the clause separators, a second RunDurationPreflight and scaling of the new
 * pauses. Without anomalies the first prediction is handed over as it is. The result is written
 * only after the last step that can fail.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/dp_assisted_pause_resolver.h"

#include <math.h>

#include <chrono>
#include <utility>

#include "sdk/voxcore/tts/offline/internal/frontend/dp_pause_anomaly_detector.h"
#include "sdk/voxcore/tts/offline/internal/frontend/dp_pause_token_modifier.h"
#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

namespace voxcore {
namespace offline {

namespace {

// Accepts 1 but not 0; NaN and infinities fail as well.
bool ScaleValid(float f) {
  return std::isfinite(f) && f > 0.0f && f <= 1.0f;
}

}  // namespace

// Adds to |timings| even when it fails, so a repaired request counts both predictions. The
// pointers are not checked here; Resolve does that first.
int32_t RunDurationPreflight(MixedVitsSynthesizer* synthesizer,
                             const FrontendOutput& output,
                             PreparedSynthesis* durations,
                             OfflineTtsTimings* timings,
                             float speed) {
  const auto start = std::chrono::steady_clock::now();
  int64_t encoder_us = 0;
  const int32_t ret =
      synthesizer->Prepare(output.token_ids, durations, &encoder_us, speed);
  // Nanoseconds are cut to whole microseconds: 1999 ns adds 1.
  timings->inference_us += std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count() /
                           1000;
  timings->network_us += encoder_us;
  // A zero status is not enough: later steps pair durations with tokens by index, so there must be
  // one for each token.
  if (ret != 0 || durations->durations.size() != output.token_ids.size()) {
    *durations = PreparedSynthesis();
    OFFLINE_TTS_LOG(kOfflineTtsError, "ENCDP duration preflight failed");
    return -1;
  }
  return 0;
}

// Stores the pointers and settings unchecked; Resolve rejects null pointers and invalid settings
// on each call.
DpAssistedPauseResolver::DpAssistedPauseResolver(
    const Frontend* frontend,
    MixedVitsSynthesizer* synthesizer,
    const DpPauseRepairSettings& settings)
    : frontend_(frontend), synthesizer_(synthesizer), settings_(settings) {}

// Disabled settings pass whatever the other values are, since no repair will use them.
bool DpAssistedPauseResolver::SettingsValid() const {
  if (!settings_.enabled)
    return true;
  return settings_.anomaly_limit > 0 && settings_.comma_id >= 0 &&
         settings_.pad_id >= 0 && ScaleValid(settings_.first_scale) &&
         ScaleValid(settings_.second_scale);
}

// Consumes |input| even on failure, as it is moved out before any check. A non-null |*prepared| is
// reset first and stays empty on every error return.
int32_t DpAssistedPauseResolver::Resolve(FrontendOutput&& input,
                                         PreparedSynthesisInput* prepared,
                                         OfflineTtsTimings* timings,
                                         float speed) {
  FrontendOutput output = std::move(input);
  if (prepared != nullptr)
    *prepared = PreparedSynthesisInput();
  if (prepared == nullptr || timings == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "DP-assisted prepared output must not be null");
    return -1;
  }
  if (frontend_ == nullptr || synthesizer_ == nullptr || !SettingsValid() ||
      output.token_ids.empty()) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "DP-assisted prepared input is invalid");
    return -1;
  }
  // Runs with repair disabled too, because its durations are part of the result.
  PreparedSynthesis first;
  if (RunDurationPreflight(synthesizer_, output, &first, timings, speed) != 0)
    return -1;

  std::vector<size_t> positions;
  // With repair disabled the detector is skipped and |positions| stays empty, which leads to the
  // unchanged path below.
  if (settings_.enabled &&
      DetectDpPauseAnomalies(output, first.durations, settings_.anomaly_limit,
                             settings_.pad_id, &positions) != 0)
    return -1;
  if (positions.empty()) {
    // The identity map must be built before the token ids are moved out, since its size comes from
    // them. |inserted_pause_indices| stays empty here.
    prepared->token_index_map.resize(output.token_ids.size());
    for (size_t i = 0; i < output.token_ids.size(); i++)
      prepared->token_index_map[i] = i;
    prepared->token_ids = std::move(output.token_ids);
    prepared->clause_separators = std::move(output.clause_separators);
    prepared->durations = std::move(first);
    return 0;
  }

  DpPauseTokenModification mod;
  if (InsertDpPauseTokens(output, first.durations, positions,
                          settings_.comma_id, settings_.pad_id, &mod) != 0)
    return -1;
  std::vector<size_t> separators;
  separators.reserve(output.clause_separators.size());
  // Separators are indices into the old tokens. With an index_map of {0, 1, 3}, separator 2
  // becomes 3, and new token 3 must equal old token 2; a mismatch fails the call.
  for (size_t old_index : output.clause_separators) {
    if (old_index >= mod.index_map.size() ||
        mod.token_ids[mod.index_map[old_index]] !=
            output.token_ids[old_index]) {
      OFFLINE_TTS_LOG(kOfflineTtsError,
                      "failed to shift clause separator Tokens after pause "
                      "repair");
      return -1;
    }
    separators.push_back(mod.index_map[old_index]);
  }
  // The first prediction's encoder state belongs to the old tokens.
  first = PreparedSynthesis();

  FrontendOutput repaired;
  // Copied, not moved: |mod.token_ids| is still needed for the result. The other fields can stay
  // empty because the preflight reads only the token ids.
  repaired.token_ids = mod.token_ids;
  PreparedSynthesis second;
  if (RunDurationPreflight(synthesizer_, repaired, &second, timings, speed) != 0)
    return -1;
  std::vector<size_t> inserted;
  // Scaling works on the second prediction, whose durations match the token list that already
  // holds the inserted pauses.
  if (ScaleDpPauseDurations(mod.edits, &second.durations, &inserted,
                            settings_.first_scale,
                            settings_.second_scale) != 0)
    return -1;
  prepared->token_ids = std::move(mod.token_ids);
  prepared->clause_separators = std::move(separators);
  prepared->token_index_map = std::move(mod.index_map);
  prepared->durations = std::move(second);
  prepared->inserted_pause_indices = std::move(inserted);
  return 0;
}

}  // namespace offline
}  // namespace voxcore

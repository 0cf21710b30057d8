#include "vek_wrapper/test/fake_audio_enhance.h"

#include "src/ai_detect/ai_detect_filter.h"
#include "src/aiec/aiec_filter.h"
#include "src/ains/ains_filter.h"
#include "src/common/vek_log.h"

struct VekAudioEnhance {
  // The filters the holders would own, in VekAiFilterObjects order.
  AiecFilter* aiec[7][2] = {};
  AinsFilterDccrn* dccrn[2] = {};
  AinsFilter* ains[3][2] = {};
  AivadFilter* vad[2] = {};
  MusicDetectFilter* music = nullptr;
  KwsFilter* kws = nullptr;
};

namespace {

std::string Path(const char* p) { return p ? p : "<null>"; }

template <typename T>
void Replace(T** place, T* object) {
  if (!object || object == *place)
    return;
  if (*place)
    --FakeAudioEnhance::Get().live_filters;
  delete *place;
  *place = object;
  ++FakeAudioEnhance::Get().live_filters;
}

template <typename T>
void Drop(T** place) {
  if (*place)
    --FakeAudioEnhance::Get().live_filters;
  delete *place;
  *place = nullptr;
}

}  // namespace

FakeAudioEnhance& FakeAudioEnhance::Get() {
  static FakeAudioEnhance fake;
  return fake;
}

void FakeAudioEnhance::Clear() {
  const int live = live_filters;
  *this = FakeAudioEnhance();
  live_filters = live;
}

std::vector<FakeRequest> FakeAudioEnhance::Config() const {
  std::vector<FakeRequest> out;
  for (const FakeRequest& r : requests)
    if (r.request != kVekRequestAiChannel)
      out.push_back(r);
  return out;
}

std::vector<FakeRequest> FakeAudioEnhance::Of(int request) const {
  std::vector<FakeRequest> out;
  for (const FakeRequest& r : requests)
    if (r.request == request)
      out.push_back(r);
  return out;
}

const char* VekAudioEnhance_GetVersion() { return "fake-1.0"; }

VekAudioEnhance* VekAudioEnhance_Create(int, int, int) {
  FakeAudioEnhance& f = FakeAudioEnhance::Get();
  ++f.creates;
  if (f.fail_create)
    return nullptr;
  return new VekAudioEnhance;
}

void VekAudioEnhance_Free(VekAudioEnhance* h) {
  if (!h)
    return;
  ++FakeAudioEnhance::Get().frees;
  for (auto& pair : h->aiec)
    for (AiecFilter*& p : pair) Drop(&p);
  for (AinsFilterDccrn*& p : h->dccrn) Drop(&p);
  for (auto& pair : h->ains)
    for (AinsFilter*& p : pair) Drop(&p);
  for (AivadFilter*& p : h->vad) Drop(&p);
  Drop(&h->music);
  Drop(&h->kws);
  delete h;
}

void VekAudioEnhance_ResetAecAnsState(VekAudioEnhance* h, int flag) {
  if (!h)
    return;
  ++FakeAudioEnhance::Get().resets;
  FakeAudioEnhance::Get().last_reset_flag = flag;
}

void VekAudioEnhance_ResetAgcState(VekAudioEnhance*) {}

void VekAudioEnhance_SetConfig(VekAudioEnhance* h, int request,
                               const void* record) {
  FakeAudioEnhance& f = FakeAudioEnhance::Get();
  if (!record)
    return;
  FakeRequest r;
  r.request = request;
  r.with_handle = h != nullptr;
  switch (request) {
    case kVekRequestDelay: r.delay = *static_cast<const VekDelayConfig*>(record); break;
    case kVekRequestAec:
      r.aec = *static_cast<const VekAecConfig*>(record);
      r.proto = Path(r.aec.proto_path);
      r.model = Path(r.aec.model_path);
      f.applied_aec = r.aec;
      break;
    case kVekRequestAns:
      r.ans = *static_cast<const VekAnsConfig*>(record);
      r.proto = Path(r.ans.proto_path);
      r.model = Path(r.ans.model_path);
      f.applied_ans = r.ans;
      break;
    case kVekRequestAgc:
      r.agc = *static_cast<const VekAgcConfig*>(record);
      f.applied_agc = r.agc;
      break;
    case kVekRequestLogDelegate:
      r.log = *static_cast<const VekLogDelegateConfig*>(record);
      VekLog_SetDelegate(r.log.log_delegate, r.log.user_data);
      break;
    case kVekRequestAiVad:
      r.vad = *static_cast<const VekAiVadConfig*>(record);
      r.proto = Path(r.vad.proto_path);
      r.model = Path(r.vad.model_path);
      break;
    case kVekRequestAiChannel: r.channel = *static_cast<const VekAiChannelConfig*>(record); break;
    case kVekRequestAiFilters: {
      r.objects = *static_cast<const VekAiFilterObjects*>(record);
      if (h) {
        AiecFilter* const* aiec[7] = {r.objects.aiec_60m_amdf, r.objects.aiec_95m_amdf,
                                      r.objects.aiec_95m_mdf, r.objects.aiec_105m_mdf,
                                      r.objects.aiec_80m_smdf, r.objects.aiec_v6,
                                      r.objects.aiec_v7};
        for (int i = 0; i < 7; ++i)
          for (int c = 0; c < 2; ++c) Replace(&h->aiec[i][c], aiec[i][c]);
        for (int c = 0; c < 2; ++c) {
          Replace(&h->dccrn[c], r.objects.ains_dccrn[c]);
          Replace(&h->ains[0][c], r.objects.ains_percepnet[c]);
          Replace(&h->ains[1][c], r.objects.ains_level7[c]);
          Replace(&h->ains[2][c], r.objects.ains_level8[c]);
        }
        Replace(&h->vad[0], r.objects.aivad);
        Replace(&h->vad[1], r.objects.aivad2);
        Replace(&h->music, r.objects.ai_music_detect);
        Replace(&h->kws, r.objects.kws);
      }
      break;
    }
    case kVekRequestMusicDetect:
      r.music = *static_cast<const VekMusicDetectConfig*>(record);
      r.proto = Path(r.music.proto_path);
      r.model = Path(r.music.model_path);
      break;
    case kVekRequestKws:
      r.kws = *static_cast<const VekKwsConfig*>(record);
      r.proto = Path(r.kws.proto_path);
      r.model = Path(r.kws.model_path);
      break;
    default: return;
  }
  f.requests.push_back(r);
}

void VekAudioEnhance_GetConfig(VekAudioEnhance* h, int request, void* out) {
  FakeAudioEnhance& f = FakeAudioEnhance::Get();
  if (!h || !out)
    return;
  switch (request) {
    case kVekRequestDelay: *static_cast<VekDelayConfig*>(out) = f.delay; break;
    case kVekRequestAec: *static_cast<VekAecConfig*>(out) = f.applied_aec; break;
    case kVekRequestAns: *static_cast<VekAnsConfig*>(out) = f.applied_ans; break;
    case kVekRequestAgc: *static_cast<VekAgcConfig*>(out) = f.applied_agc; break;
    case kVekRequestStatus: *static_cast<VekStatusSnapshot*>(out) = f.snapshot; break;
    default: break;
  }
}

void VekAudioEnhance_PushFarend(VekAudioEnhance* h, const int16_t*, int, int, int) {
  if (h)
    ++FakeAudioEnhance::Get().farends;
}

uint32_t VekAudioEnhance_GetInferenceFailures(const VekAudioEnhance* h) {
  return h ? FakeAudioEnhance::Get().inference_failures : 0;
}

void VekAudioEnhance_Process(VekAudioEnhance* h, int16_t*, int, int, int) {
  if (!h)
    return;
  FakeAudioEnhance& f = FakeAudioEnhance::Get();
  ++f.processes;
  if (f.on_process)
    f.on_process();
}

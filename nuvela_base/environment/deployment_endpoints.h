// The service addresses a deployment names when it builds the library
// (CMake cache options, see the README), each the reserved name of its
// service when the build names none: such a name is never looked up, and
// the service reports "no service endpoint configured" instead.
//
//   cmake -S . -B out/app -DNUVELA_ASR_ENDPOINT=asr.example.com ...
//   nuvela::deployment::kAsrEndpoint;   // "asr.example.com"
//
// The texts are constants: any thread may read them.
#ifndef NUVELA_BASE_ENVIRONMENT_DEPLOYMENT_ENDPOINTS_H_
#define NUVELA_BASE_ENVIRONMENT_DEPLOYMENT_ENDPOINTS_H_

namespace nuvela {
namespace deployment {

// Recognition: "HOST" (port 443) or "HOST:PORT"; the primary endpoint
// serves application ids above 1399999999, the international one the
// others. Option NUVELA_ASR_ENDPOINT, NUVELA_ASR_INTL_ENDPOINT.
extern const char kAsrEndpoint[];
extern const char kAsrIntlEndpoint[];
// Online synthesis: "HOST" or "HOST:PORT", reached as
// "https://" HOST[:PORT] "/tts?contenttype=json". Option NUVELA_TTS_ENDPOINT.
extern const char kTtsEndpoint[];
// Base URL of the model-file downloads, domestic and international ("https://
// ... /"). Options NUVELA_MODEL_FILES_BASE, NUVELA_MODEL_FILES_BASE_INTL.
extern const char kModelFilesBase[];
extern const char kModelFilesBaseIntl[];
// Where the key-metrics (completion) report goes, domestic and
// international. Options NUVELA_END_REPORT_URL, NUVELA_END_REPORT_URL_INTL.
extern const char kEndReportUrl[];
extern const char kEndReportUrlIntl[];

}  // namespace deployment
}  // namespace nuvela

#endif  // NUVELA_BASE_ENVIRONMENT_DEPLOYMENT_ENDPOINTS_H_

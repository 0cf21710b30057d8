// A VekWrapper that records the calls a host makes instead of configuring
// the library, for the tests of the wrapper's hosts. Process records the
// samples it was given and, when |transform| is set, rewrites them with it,
// so a test sees what the library would have returned.
//
//   auto log = std::make_shared<WrapperCallLog>();
//   ZRDenoiseProcessor::Settings s;
//   s.create_wrapper = RecordingVekWrapper::Creator(log);
//   ...
//   log->calls;   // {"SetObserver", "SetAecLevel 0", ...}
//
// Differs from the real wrapper: nothing reaches the library (its handle is
// made by the base class and left idle), no statistics, no observer events.
// The test thread only.
#ifndef SDK_VOXCORE_DENOISE_TEST_RECORDING_VEK_WRAPPER_H_
#define SDK_VOXCORE_DENOISE_TEST_RECORDING_VEK_WRAPPER_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/common/inference_net.h"
#include "vek_wrapper/vek_wrapper.h"

namespace nuvela {
namespace test {

struct WrapperCallLog {
  // "Create 1 0 0", "SetAnsLevel 100", "Process 16000 1 320 1", ...
  std::vector<std::string> calls;
  // The samples of each Process call, as given.
  std::vector<std::vector<int16_t>> frames;
  // The creators and factory handed over.
  std::vector<const void*> creators;
  NetFactory factory = nullptr;
  // When set, Create answers null.
  bool refuse = false;
  int live = 0;
  // Applied to every sample Process receives.
  std::function<int16_t(int16_t)> transform;

  // Calls without the Process ones.
  std::vector<std::string> Configuration() const;
};

class RecordingVekWrapper : public VekWrapper {
 public:
  // A VekWrapperCreator-shaped function recording into |log|.
  static std::function<VekWrapper*(bool, int32_t, bool, NetFactory)> Creator(
      std::shared_ptr<WrapperCallLog> log);

  ~RecordingVekWrapper() override;

  void Process(int16_t* samples, int32_t rate, int32_t channels,
               int32_t samples_per_channel, bool flag) override;
  void SetAecLevel(int32_t level) override;
  void SetAnsLevel(int32_t level) override;
  void SetAgcLevel(int32_t level) override;
  void SetAinsDccrnCreator(AinsFilterDccrnCreator creator) override;
  void SetAinsPercepnetCreator(AinsFilterCreator creator) override;
  void SetAinsDf2AsrFriendlyCreator(AinsFilterCreator creator) override;
  void SetAinsDf2MeetingCreator(AinsFilterCreator creator) override;
  void SetAecSoundcardMode(int32_t mode) override;
  void SetAdaptiveAnsMode(int32_t mode) override;
  void SetFarFieldThreshold(float threshold) override;
  void SetModelInfo(int32_t model_id, const char* model_path,
                    const char* proto_path) override;
  void SetObserver(VekProcessorObserver* observer) override;

 private:
  RecordingVekWrapper(std::shared_ptr<WrapperCallLog> log, bool use_32k,
                      int32_t filter_type, bool low_power, NetFactory factory);
  void Add(std::string call) { log_->calls.push_back(std::move(call)); }

  std::shared_ptr<WrapperCallLog> log_;
};

}  // namespace test
}  // namespace nuvela

#endif  // SDK_VOXCORE_DENOISE_TEST_RECORDING_VEK_WRAPPER_H_

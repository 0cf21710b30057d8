/*
 * Puts the process-wide audio session and its managers back to their initial state before and
 * after each test, so that tests do not inherit each other's session state. SetKey writes
 * configuration in memory only and remembers the key, and the destructor removes what was
 * remembered. The other methods shape the shared session or read its call log.
 */
#include "audio/engine2/audio_device2/test/ios_session_fixture.h"

#include "audio/engine2/audio_device2/ios/audio_route_manager.h"
#include "audio/engine2/audio_device2/ios/audio_session_hook.h"
#include "audio/engine2/audio_device2/ios/audio_session_manager.h"
#include "audio/engine2/audio_device2/ios/device_model.h"
#include "base/bind.h"
#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/test/run_and_wait.h"

namespace nuvela {
namespace test {
namespace {

// Waits for an empty task: what was queued on the main queue ahead of it has run by then.
void DrainMain() {
  RunAndWait(GetMainDispatchQueue().get(), base::BindOnce([] {}));
}

}  // namespace

IosSessionTest::IosSessionTest() {
  SetDeviceFactsForTesting(std::string("iPhone14,2"), std::string("17.0"));
  session()->ResetForTesting();
  AudioRouteManager::GetInstance()->ResetForTesting();
  AudioSessionManager::GetInstance()->ResetForTesting();
}

IosSessionTest::~IosSessionTest() {
  for (const std::string& key : keys_)
    ResetConfig(key, kMemory);
  // Observers must hear of the removals before the resets below, or a late reaction could change a
  // manager already reset.
  if (!keys_.empty())
    DrainMain();
  VoxCore_NuvelaAudioSessionHookImpl::setHookFlags(0);
  VoxCore_NuvelaAudioSessionHookImpl::markAudioSessionStarted(false);
  AudioSessionManager::GetInstance()->ResetForTesting();
  AudioRouteManager::GetInstance()->ResetForTesting();
  session()->ResetForTesting();
  SetDeviceFactsForTesting(std::nullopt, std::nullopt);
}

void IosSessionTest::UseDevice(const std::string& model,
                               const std::string& os_version) {
  SetDeviceFactsForTesting(model, os_version);
}

void IosSessionTest::SetKey(const std::string& key, uint64_t value) {
  keys_.push_back(key);
  SetConfigValue(key, value, kMemory, std::nullopt);
  DrainMain();
}

std::vector<std::string> IosSessionTest::Calls() {
  std::vector<std::string> calls;
  // A line without the marker stays whole, since find then gives npos.
  for (const std::string& line : session()->calls())
    calls.push_back(line.substr(0, line.find(" thread=")));
  return calls;
}

std::vector<std::string> IosSessionTest::CallsOf(const std::string& prefix) {
  std::vector<std::string> calls;
  for (const std::string& line : Calls()) {
    // Looks at position 0 only; an empty prefix takes every line.
    if (line.rfind(prefix, 0) == 0)
      calls.push_back(line);
  }
  return calls;
}

// An empty name leaves that side without a port: an empty input and one output name give a route
// that only plays.
void IosSessionTest::SetRoute(const std::string& input,
                              const std::string& output) {
  std::vector<PortRef> inputs;
  std::vector<PortRef> outputs;
  if (!input.empty())
    inputs.push_back(MakeAudioSessionPort(input));
  if (!output.empty())
    outputs.push_back(MakeAudioSessionPort(output));
  session()->SetCurrentRoute(inputs, outputs);
}

}  // namespace test
}  // namespace nuvela

// The service environment of a demo run that stays on the machine.
//
//   if (!demo::UseLocalEnvironment("https://127.0.0.1:8443/quality"))
//     ...;  // the SDK refused the environment
//
// Call before the first session; main thread.
#ifndef DEMO_DEMO_ENVIRONMENT_H_
#define DEMO_DEMO_ENVIRONMENT_H_

#include <string>

namespace demo {

// Switches the SDK, for every application id, to a custom service
// environment whose key-metrics report goes to |report_url|, or nowhere
// when it is empty. A custom environment has no model-files base either:
// no model file is downloaded, and the denoise suppresses noise the classic
// way. False when the SDK refuses the environment text.
bool UseLocalEnvironment(const std::string& report_url);

// Gives the key-metrics report of the sessions just destroyed up to 5 s to
// leave before the demo exits (it is sent in the background, and a process
// that exits at once ends before it). Any thread but "nuvela_main".
void LetReportsLeave();

}  // namespace demo

#endif  // DEMO_DEMO_ENVIRONMENT_H_

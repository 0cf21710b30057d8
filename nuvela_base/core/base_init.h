// InitBaseLibrary: the one-time start-up of the base layer, which the
// constructor of every public object calls. The first call in the process
// runs the start-up steps; every later call only counts itself.
//
//   nuvela::BaseLibraryInitParams params;        // argc 0, argv null, no path
//   nuvela::InitBaseLibrary(params);             // crash records, command
//                                                // line, timestamps, monitor
//   nuvela::InitBaseLibrary(other_params);       // nothing: already started
//
// The steps, in order: crash records; the command line and the key/value
// storage registry; the log path (when given; else the log directory stays
// the path service's); logging; presentation
// timestamps; the TLS library's thread-local hooks; the global CDN
// configuration; the application-state monitor. Steps whose component is
// not part of this build yet are listed by GetBaseLibraryStartUpSteps with
// no function and are skipped.
//
// Threading: concurrent first calls are serialised: the steps run once, on
// the first caller's thread, and every caller returns after they finished.
// Nothing started here is ever torn down.
#ifndef NUVELA_BASE_CORE_BASE_INIT_H_
#define NUVELA_BASE_CORE_BASE_INIT_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace nuvela {

struct BaseLibraryInitParams {
  int32_t argc = 0;
  char** argv = nullptr;
  std::string log_path;  // empty: the path service's log directory
};

void InitBaseLibrary(const BaseLibraryInitParams& params);

// One start-up step: its name and what runs it (null while the component
// it starts is not in this build).
struct BaseLibraryStartUpStep {
  const char* name;
  void (*run)(const BaseLibraryInitParams& params);
};

// The steps in the order InitBaseLibrary runs them.
const std::vector<BaseLibraryStartUpStep>& GetBaseLibraryStartUpSteps();

// How many times InitBaseLibrary was called in this process.
int32_t GetBaseLibraryInitCallCount();

namespace internal {
// Called with each step's name right before it runs (tests); null to stop.
void SetStartUpStepObserverForTesting(void (*observer)(const char* name));
}  // namespace internal

}  // namespace nuvela

#endif  // NUVELA_BASE_CORE_BASE_INIT_H_

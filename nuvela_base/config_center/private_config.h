// The "setPrivateConfig" call that the SDK's public objects take through
// their experimental API: entries that set or reset process-wide
// configuration keys, in memory, for every object of the process.
//
//   base::Value params = *base::ParseJson(
//       R"({"configs": [{"key": "k", "value": "7"},
//                       {"key": "s", "value": "text", "default": "nil"},
//                       {"key": "old", "action": "reset"},
//                       {"key": "bad", "value": true}]})");
//   ApplyPrivateConfig(params);   // {"bad"}: skipped
//   GetConfigInt("k", 0);         // 7
//   GetConfigString("s", "");     // "text"
//
// An ENTRY is {"key": K, "value": V, "default": D}: V and D are integers
// or strings (a string that parses as an integer counts as one; "nil"
// means none); without "default" the value is also the default; an integer
// value and default are stored as a number, anything else as text.
// {"key": K, "action": "reset"} removes the value set in memory. Entries
// that are not dictionaries or lack a string "key" are ignored.
//
// Threading: any thread, as the config centre's writers.
#ifndef NUVELA_BASE_CONFIG_CENTER_PRIVATE_CONFIG_H_
#define NUVELA_BASE_CONFIG_CENTER_PRIVATE_CONFIG_H_

#include <string>
#include <vector>

#include "base/values.h"

namespace nuvela {

// Applies the list "configs" of |params| (nothing without it). Returns the
// keys of the entries skipped because their "value" is missing or neither
// an integer nor a string, for the caller's log.
std::vector<std::string> ApplyPrivateConfig(const base::Value& params);

}  // namespace nuvela

#endif  // NUVELA_BASE_CONFIG_CENTER_PRIVATE_CONFIG_H_

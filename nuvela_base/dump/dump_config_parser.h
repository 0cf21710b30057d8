// The debug-dump switch: the settings a signed "DEBUG" file carries and the
// parser of its JSON text.
//
//   nuvela::DumpConfig config;                    // the defaults below
//   bool ok = nuvela::DumpConfigParser::Parse(
//       R"({"timestamp": 1741338301, "audio": true})", &config, now_s);
//   // ok; config.enabled_points: the five audio points
//
// Sizes are kilobytes (1024 bytes), times seconds. Stateless; any thread.
#ifndef NUVELA_BASE_DUMP_DUMP_CONFIG_PARSER_H_
#define NUVELA_BASE_DUMP_DUMP_CONFIG_PARSER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <unordered_set>

namespace nuvela {

// The names of every dump point a switch can turn on. They also decide which
// files of the dump directory belong to the dump storage.
inline constexpr size_t kDumpPointCount = 33;
extern const char* const kDumpPointNames[kDumpPointCount];

// Whether |name| is one of kDumpPointNames.
bool IsDumpPointName(const std::string& name);

struct DumpConfig {
  DumpConfig() { enabled_points.max_load_factor(1.0f); }

  // How long a switch stays in force after it was first seen, 1..86400.
  uint32_t valid_time_s = 3600;
  // Dump files older than this are deleted, 1..86400.
  uint32_t clean_time_s = 3600;
  // Budget of the whole dump directory.
  uint32_t max_storage_kb = 204800;
  // A dump file reaching this size is finished; never above max_storage_kb.
  uint32_t max_single_file_size_kb = 10240;
  std::unordered_set<std::string> enabled_points;
};

class DumpConfigParser {
 public:
  DumpConfigParser() = delete;

  // Applies the JSON object |text| to |config| (which the caller starts with
  // the defaults). False, with an error line, when the text is empty, not
  // JSON, has no integer "timestamp" or one further than a day from
  // |now_unix_s|. True even when no point is switched on.
  static bool Parse(const std::string& text,
                    DumpConfig* config,
                    int64_t now_unix_s);
  // The same against the wall clock.
  static bool Parse(const std::string& text, DumpConfig* config);
};

}  // namespace nuvela

#endif  // NUVELA_BASE_DUMP_DUMP_CONFIG_PARSER_H_

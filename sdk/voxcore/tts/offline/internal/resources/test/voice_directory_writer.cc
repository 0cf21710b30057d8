/*
 * Turns a VoiceConfigSpec into JSON text and writes it, with four placeholder graph files, into a
 * directory for tests. VoiceConfigJson collects finished "key: value" strings and joins them at
 * the end, so an unset optional leaves no stray comma. Values go in as raw JSON without a check,
 * so a test can also write malformed ones. WriteVoiceDirectory applies the model rate suffix to
 * the configuration and graph names alike.
 */
#include "sdk/voxcore/tts/offline/internal/resources/test/voice_directory_writer.h"

#include <string>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "sdk/voxcore/tts/offline/internal/resources/file_resource_reader.h"

namespace voxcore {
namespace offline {
namespace test {
namespace {

// Escapes the quote and the backslash; other characters, control characters included, pass through
// as they are. The text a"b becomes "a\"b".
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

void Member(const char* name,
            const std::optional<std::string>& value,
            std::vector<std::string>* members) {
  if (value)
    members->push_back(Quote(name) + ": " + *value);
}

}  // namespace

std::string VoiceConfigJson(const VoiceConfigSpec& spec) {
  std::vector<std::string> members;
  if (spec.sample_rate)
    members.push_back("\"audio\": {\"sample_rate\": " + *spec.sample_rate +
                      ", \"quality\": \"medium\"}");
  std::string inference;
  auto add = [&inference](const char* name, const std::optional<std::string>& v) {
    if (!v)
      return;
    // The comma depends on what was added so far, so a list without noise_scale still starts
    // cleanly with length_scale.
    if (!inference.empty())
      inference += ", ";
    inference += Quote(name) + ": " + *v;
  };
  add("noise_scale", spec.noise_scale);
  add("length_scale", spec.length_scale);
  add("noise_w", spec.noise_w);
  if (!inference.empty())
    members.push_back("\"inference\": {" + inference + "}");
  Member("phoneme_type", spec.phoneme_type, &members);
  Member("num_speakers", spec.num_speakers, &members);
  Member("hidden_channels", spec.hidden_channels, &members);
  Member("hop_length", spec.hop_length, &members);
  Member("long_pad_threshold_frames", spec.long_pad_threshold_frames, &members);
  Member("long_pad_target_frames", spec.long_pad_target_frames, &members);
  Member("speaker_id_map", spec.speaker_id_map, &members);
  // The symbol count is written even when phoneme_id_map replaces the generated map: with the
  // default symbols it stays 4 unless num_symbols is set too.
  Member("num_symbols",
         spec.num_symbols ? spec.num_symbols
                          : std::optional<std::string>(
                                std::to_string(spec.symbols.size())),
         &members);
  if (spec.phoneme_id_map) {
    members.push_back("\"phoneme_id_map\": " + *spec.phoneme_id_map);
  } else {
    std::string map = "{";
    for (size_t i = 0; i < spec.symbols.size(); ++i) {
      if (i)
        map += ", ";
      // The id is wrapped in a one-element array: the default symbols give "_": [0], "^": [1],
      // "$": [2], "a": [3]. A symbol listed twice yields a repeated key.
      map += Quote(spec.symbols[i]) + ": [" + std::to_string(i) + "]";
    }
    members.push_back("\"phoneme_id_map\": " + map + "}");
  }
  // These are not compared with the keys above, so an extra member may repeat one of them.
  for (const std::string& extra : spec.extra_members)
    members.push_back(extra);
  std::string out = "{\n";
  for (size_t i = 0; i < members.size(); ++i)
    out += "  " + members[i] + (i + 1 < members.size() ? ",\n" : "\n");
  return out + "}\n";
}

const std::vector<std::string>& VoiceGraphFileNames() {
  static const std::vector<std::string> names = {
      "encdp.qvex.nuvelaparams", "encdp.qvex.nuvelabin",
      "flowdec.qvex.nuvelaparams", "flowdec.qvex.nuvelabin"};
  return names;
}

bool WriteVoiceDirectory(const std::string& dir,
                         const VoiceConfigSpec& spec,
                         int32_t model_rate) {
  auto write = [&](const std::string& name, const std::string& bytes) {
    base::FilePath path(
        JoinResourcePath(dir, AppendModelSampleRateSuffix(name, model_rate)));
    return base::WriteFile(path, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  };
  // The first failure ends the work; files written before it stay on disk.
  if (!base::CreateDirectoryWithParents(base::FilePath(dir)) ||
      !write("config.json", VoiceConfigJson(spec)))
    return false;
  for (const std::string& name : VoiceGraphFileNames()) {
    if (!write(name, "placeholder graph\n"))
      return false;
  }
  return true;
}

}  // namespace test
}  // namespace offline
}  // namespace voxcore

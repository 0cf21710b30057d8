/*
 * Loads a voice's JSON configuration and phoneme table and confirms that the model files beside it
 * exist. Load reads the text, a single-pass recursive descent parser fills a ParsedConfig, and
 * separate checks then judge the values and build the symbol table. Parsing and validation are
 * kept apart because JSON members may come in any order, so rules that tie two members together
 * can only run at the end. The parser's methods share one cursor and report failure by returning
 * false, and the root loop logs the message. The caller's configuration is filled only once every
 * step has passed.
 */
#include "sdk/voxcore/tts/offline/internal/resources/model_config.h"

#include <math.h>
#include <stdlib.h>

#include <limits>
#include <locale>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"
#include "sdk/voxcore/tts/offline/internal/resources/file_resource_reader.h"

namespace voxcore {
namespace offline {

// Replaces the whole table and caches the IDs of the three marker symbols. IdOf gives -1 for an
// absent symbol, so a missing marker shows up as a negative ID; the table is then emptied rather
// than left half usable.
bool PhonemeSymbolTable::Assign(std::unordered_map<std::string, int32_t> ids) {
  ids_ = std::move(ids);
  bos_id_ = IdOf("^");
  eos_id_ = IdOf("$");
  pad_id_ = IdOf("_");
  if (bos_id_ < 0 || eos_id_ < 0 || pad_id_ < 0) {
    Clear();
    return false;
  }
  return true;
}

void PhonemeSymbolTable::Clear() {
  ids_.clear();
  bos_id_ = eos_id_ = pad_id_ = -1;
}

// -1 can stand for "unknown" because BuildSymbolTable admits no negative ID.
int32_t PhonemeSymbolTable::IdOf(const std::string& symbol) const {
  auto it = ids_.find(symbol);
  return it == ids_.end() ? -1 : it->second;
}

namespace {

// The name the reader's messages carry, whatever the file's suffix.
constexpr char kConfigName[] = "config.json";
// Levels a skipped value may hold below itself.
constexpr int kMaxSkipDepth = 64;

// The configuration as parsed, before validation.
struct ParsedConfig {
  VoiceModelConfig config;
  // Pairs in file order, held back from the symbol table because num_symbols, which bounds the
  // IDs, may follow the map in the file.
  std::vector<std::pair<std::string, int32_t>> phoneme_ids;
};

// Recursive descent over a borrowed view, so the text must outlive the reader. pos_ never passes
// text_.size(), which the unsigned subtraction and the substr calls rely on. After a false return
// the cursor may rest in the middle of a value, so parsing cannot resume. An instance serves one
// Read, since nothing rewinds pos_.
class ConfigReader {
 public:
  explicit ConfigReader(std::string_view text) : text_(text) {}

  bool Read(ParsedConfig* parsed);

 private:
  // The position logged is where parsing stopped, not where the value began: for 1.5 in an integer
  // field it is the offset of the dot.
  void Fail(const char* what) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "%s at byte %zu: %s", kConfigName, pos_,
                    what);
  }
  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  // Skips space, then consumes |c| when it is next.
  bool Take(char c) {
    // The space stays consumed even when the character does not match, which is harmless between
    // tokens.
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Peek(char c) {
    SkipSpace();
    return pos_ < text_.size() && text_[pos_] == c;
  }
  bool ReadHex4(uint32_t* value);
  bool ReadString(std::string* out);
  bool ReadInt(int32_t* value);
  bool ReadFloat(float* value);
  bool ReadLiteral(const char* word);
  bool SkipNumber();
  bool SkipValue(int depth);
  // "{" members "}" with |member| reading each value; false on any error.
  template <typename F>
  bool ReadObject(F member);
  bool ReadAudio(VoiceModelConfig* config);
  bool ReadInference(VoiceModelConfig* config);
  bool ReadPhonemeMap(std::vector<std::pair<std::string, int32_t>>* ids);
  bool ReadSpeakerMap(std::map<std::string, int32_t>* ids);

  std::string_view text_;
  size_t pos_ = 0;
};

// Reads exactly four hex digits, most significant first, so "00e9" gives 0xE9. The cursor and the
// output change only on success.
bool ConfigReader::ReadHex4(uint32_t* value) {
  if (text_.size() - pos_ < 4)
    return false;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = text_[pos_ + i];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= c - '0';
    else if (c >= 'a' && c <= 'f')
      v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v |= c - 'A' + 10;
    else
      return false;
  }
  pos_ += 4;
  *value = v;
  return true;
}

// Encodes one code point in one to four bytes: 0x20AC takes the three-byte branch and becomes E2
// 82 AC. ReadString passes no surrogates and nothing above 0x10FFFF, so four bytes are enough.
void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool ConfigReader::ReadString(std::string* out) {
  out->clear();
  if (!Take('"'))
    return false;
  while (pos_ < text_.size()) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the control
    // character test below.
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    // JSON requires control characters to be escaped, so a raw newline or tab inside a string is
    // an error.
    if (c < 0x20)
      return false;
    if (c != '\\') {
      out->push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    if (++pos_ >= text_.size())
      return false;
    char e = text_[pos_++];
    switch (e) {
      case '"': out->push_back('"'); break;
      case '\\': out->push_back('\\'); break;
      case '/': out->push_back('/'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        uint32_t cp = 0;
        if (!ReadHex4(&cp))
          return false;
        // A low surrogate is valid only as the second half of a pair, which the next branch
        // consumes.
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low = 0;
          if (text_.substr(pos_, 2) != "\\u")
            return false;
          pos_ += 2;
          if (!ReadHex4(&low) || low < 0xDC00 || low > 0xDFFF)
            return false;
          // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(cp, out);
        break;
      }
      default:
        return false;
    }
  }
  // The text ended before the closing quote.
  return false;
}

// Reads a whole number that fits int32_t; the output is written only on success. Digits gather in
// 64 bits and stop accumulating once above 2^31, so the largest value reached is 21474836489 and
// the sum cannot overflow.
bool ConfigReader::ReadInt(int32_t* value) {
  SkipSpace();
  bool negative = false;
  if (pos_ < text_.size() && text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  int64_t v = 0;
  size_t digits = 0;
  while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
    // Saturates, so an overflow is seen after the last digit.
    if (v <= int64_t{1} << 31)
      v = v * 10 + (text_[pos_] - '0');
    ++pos_;
    ++digits;
  }
  if (digits == 0)
    return false;
  // Rejects 16000.0 and 1e3 here, so the field's own error is logged instead of a complaint about
  // a missing comma.
  if (pos_ < text_.size() &&
      (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E'))
    return false;
  // The sign is applied before the range test, so -2147483648 passes while 2147483648 does not.
  if (negative)
    v = -v;
  if (v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max())
    return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// Moves past a JSON number; false when the grammar is not met.
bool ConfigReader::SkipNumber() {
  SkipSpace();
  auto digit = [this] {
    return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9';
  };
  if (pos_ < text_.size() && text_[pos_] == '-')
    ++pos_;
  if (!digit())
    return false;
  // JSON allows no digits after a leading zero. For 012 the cursor stops at the 1, and the caller
  // then fails for want of a comma or closing bracket.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit())
      ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (!digit())
      return false;
    while (digit())
      ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-'))
      ++pos_;
    if (!digit())
      return false;
    while (digit())
      ++pos_;
  }
  return true;
}

// SkipNumber first marks out the number by the JSON grammar, then a stream converts just that
// slice. Spellings such as "nan" or "inf" therefore never reach the conversion.
bool ConfigReader::ReadFloat(float* value) {
  SkipSpace();
  size_t begin = pos_;
  if (!SkipNumber())
    return false;
  std::istringstream stream(std::string(text_.substr(begin, pos_ - begin)));
  // A new stream takes the global locale, which may expect a comma as the decimal mark; the
  // classic locale fixes it to a dot.
  stream.imbue(std::locale::classic());
  double d = 0;
  stream >> d;
  // The bound is the largest finite float. Converting a double beyond the float range is undefined
  // behaviour, so it has to be refused before the cast.
  if (stream.fail() || !isfinite(d) || fabs(d) > 3.4028234663852886e38)
    return false;
  *value = static_cast<float>(d);
  return true;
}

// Skips no space itself, as SkipValue has already done so. It does not look past the word either:
// in "truex" the x is left for the caller's next Take to reject.
bool ConfigReader::ReadLiteral(const char* word) {
  std::string_view w(word);
  if (text_.substr(pos_, w.size()) != w)
    return false;
  pos_ += w.size();
  return true;
}

// Checks the syntax of one value of any type and discards it. The depth counts the containers
// around the value: objects and arrays are accepted at depths 0 to 63 and refused at 64, which
// bounds the recursion and so the stack used on deeply nested input.
bool ConfigReader::SkipValue(int depth) {
  SkipSpace();
  if (pos_ >= text_.size())
    return false;
  char c = text_[pos_];
  if (c == '"') {
    std::string ignored;
    return ReadString(&ignored);
  }
  if (c == '{' || c == '[') {
    if (depth >= kMaxSkipDepth)
      return false;
    const char close = c == '{' ? '}' : ']';
    ++pos_;
    // An empty container is accepted only here. Within the loop a value must follow each comma, so
    // [1,] fails.
    if (Take(close))
      return true;
    for (;;) {
      if (c == '{') {
        std::string ignored;
        if (!ReadString(&ignored) || !Take(':'))
          return false;
      }
      if (!SkipValue(depth + 1))
        return false;
      if (Take(close))
        return true;
      if (!Take(','))
        return false;
    }
  }
  if (c == 't')
    return ReadLiteral("true");
  if (c == 'f')
    return ReadLiteral("false");
  if (c == 'n')
    return ReadLiteral("null");
  // Any other first character ends up here and is rejected unless it starts a number.
  return SkipNumber();
}

template <typename F>
bool ConfigReader::ReadObject(F member) {
  // The callback must consume exactly the member's value, leaving the cursor before the comma or
  // closing brace. Names are not checked for repeats here; a callback that cares has to do so
  // itself.
  if (!Take('{'))
    return false;
  if (Take('}'))
    return true;
  for (;;) {
    std::string name;
    if (!ReadString(&name) || !Take(':') || !member(name))
      return false;
    if (Take('}'))
      return true;
    if (!Take(','))
      return false;
  }
}

// Only the sample rate is kept. If it is absent the field keeps its initial value, and
// ValidateConfig judges the result either way.
bool ConfigReader::ReadAudio(VoiceModelConfig* config) {
  return ReadObject([&](const std::string& name) {
    if (name == "sample_rate")
      return ReadInt(&config->sample_rate);
    return SkipValue(0);
  });
}

// Accepts any finite float for the three scales; sign and zero rules are left to ValidateConfig.
bool ConfigReader::ReadInference(VoiceModelConfig* config) {
  return ReadObject([&](const std::string& name) {
    if (name == "noise_scale")
      return ReadFloat(&config->noise_scale);
    if (name == "length_scale")
      return ReadFloat(&config->length_scale);
    if (name == "noise_w")
      return ReadFloat(&config->noise_w);
    return SkipValue(0);
  });
}

// Collects symbol and ID pairs, where a value is an integer or an array whose first element is the
// ID: both "a": 5 and "a": [5, 9] give ("a", 5). An empty array fails because ReadInt meets the
// bracket. Range checks wait for BuildSymbolTable.
bool ConfigReader::ReadPhonemeMap(
    std::vector<std::pair<std::string, int32_t>>* ids) {
  std::set<std::string> seen;
  return ReadObject([&](const std::string& name) {
    // A repeated symbol is an error, since the later table could hold only one of its IDs.
    if (!seen.insert(name).second)
      return false;
    int32_t id = 0;
    if (Take('[')) {
      if (!ReadInt(&id))
        return false;
      while (!Take(']')) {
        // The remaining elements are only checked for syntax. They start at depth 1 because the
        // array around them already counts as a level.
        if (!Take(',') || !SkipValue(1))
          return false;
      }
    } else if (!ReadInt(&id)) {
      return false;
    }
    ids->emplace_back(name, id);
    return true;
  });
}

// Unlike phoneme IDs, speaker IDs are checked for sign at once, as that rule needs no other
// member. Empty and repeated names fail too.
bool ConfigReader::ReadSpeakerMap(std::map<std::string, int32_t>* ids) {
  return ReadObject([&](const std::string& name) {
    int32_t id = 0;
    if (name.empty() || ids->count(name) != 0 || !ReadInt(&id) || id < 0)
      return false;
    (*ids)[name] = id;
    return true;
  });
}

// Parses the whole text as one root object. The member loop is written out instead of using
// ReadObject so that each kind of failure logs its own message.
bool ConfigReader::Read(ParsedConfig* parsed) {
  VoiceModelConfig* config = &parsed->config;
  if (!Peek('{')) {
    Fail("expected root object");
    return false;
  }
  ++pos_;
  // An empty object parses, but cannot load: ValidateConfig refuses an empty phoneme map.
  if (!Take('}')) {
    for (;;) {
      std::string name;
      SkipSpace();
      if (!ReadString(&name)) {
        Fail("expected root member name");
        return false;
      }
      if (!Take(':')) {
        Fail("expected ':' after root member name");
        return false;
      }
      struct IntKey {
        const char* name;
        int32_t* value;
        const char* error;
      };
      // Ties each integer member to its destination and error text, so a new integer setting needs
      // only another row. The pointers lead into the caller's ParsedConfig.
      const IntKey int_keys[] = {
          {"num_symbols", &config->num_symbols,
           "num_symbols must be an integer"},
          {"num_speakers", &config->num_speakers,
           "num_speakers must be an integer"},
          {"hidden_channels", &config->hidden_channels,
           "hidden_channels must be an integer"},
          {"long_pad_threshold_frames", &config->long_pad_threshold_frames,
           "long_pad_threshold_frames must be an integer"},
          {"long_pad_target_frames", &config->long_pad_target_frames,
           "long_pad_target_frames must be an integer"},
          {"hop_length", &config->hop_length, "hop_length must be an integer"},
      };
      bool ok = true;
      const char* error = "invalid JSON value";
      bool handled = false;
      for (const IntKey& key : int_keys) {
        if (name == key.name) {
          ok = ReadInt(key.value);
          error = key.error;
          handled = true;
        }
      }
      // Deliberately empty: the value was consumed by the loop above, and falling through to
      // SkipValue would try to read a second one.
      if (handled) {
      } else if (name == "audio") {
        ok = ReadAudio(config);
        error = "invalid audio object";
      } else if (name == "inference") {
        ok = ReadInference(config);
        error = "invalid inference object";
      } else if (name == "phoneme_type") {
        ok = ReadString(&config->phoneme_type);
        error = "phoneme_type must be a string";
      } else if (name == "phoneme_id_map") {
        // When the key appears twice in the root the later map replaces the earlier one, just as a
        // repeated integer overwrites the first.
        parsed->phoneme_ids.clear();
        ok = ReadPhonemeMap(&parsed->phoneme_ids);
        error = "invalid phoneme_id_map";
      } else if (name == "speaker_id_map") {
        config->speaker_id_map.clear();
        ok = ReadSpeakerMap(&config->speaker_id_map);
        error = "invalid speaker_id_map";
      } else {
        // Unknown members are tolerated but must still be well-formed JSON.
        ok = SkipValue(0);
      }
      if (!ok) {
        Fail(error);
        return false;
      }
      if (Take('}'))
        break;
      if (!Take(',')) {
        Fail("expected ',' between root members");
        return false;
      }
    }
  }
  SkipSpace();
  // Only white space may follow the root object.
  if (pos_ != text_.size()) {
    Fail("unexpected trailing data");
    return false;
  }
  return true;
}

// The first failed rule's message, or null.
const char* ValidateConfig(const VoiceModelConfig& c,
                           const std::vector<std::pair<std::string, int32_t>>&
                               phoneme_ids) {
  if (c.phoneme_type != "mixed")
    return "phoneme_type must be 'mixed'";
  if (c.sample_rate < 1 || c.sample_rate > 384000)
    return "sample_rate is invalid";
  if (c.hop_length < 1 || c.hop_length > 8192)
    return "hop_length is invalid";
  if (c.num_symbols <= 0)
    return "symbol count must be positive";
  if (c.hidden_channels <= 0)
    return "hidden channel count must be positive";
  // Both values are zero, or both are positive with the target no larger than the threshold: 40
  // and 10 pass, while 10 and 40 or 40 and 0 fail.
  const int32_t threshold = c.long_pad_threshold_frames;
  const int32_t target = c.long_pad_target_frames;
  if (!(threshold == 0 && target == 0) &&
      !(threshold > 0 && target > 0 && threshold >= target))
    return "long PAD trim configuration is invalid";
  if (c.num_speakers != 1)
    return "offline mixed model requires num_speakers=1";
  if (c.speaker_id_map.empty())
    return "speaker_id_map must not be empty";
  if (!isfinite(c.noise_scale) || c.noise_scale < 0)
    return "inference.noise_scale is invalid";
  // The length scale must be above zero, whereas the two noise values may be exactly zero.
  if (!isfinite(c.length_scale) || !(c.length_scale > 0))
    return "inference.length_scale is invalid";
  if (!isfinite(c.noise_w) || c.noise_w < 0)
    return "inference.noise_w is invalid";
  if (phoneme_ids.empty())
    return "phoneme_id_map must not be empty";
  return nullptr;
}

// Requires the IDs to cover 0 to num_symbols - 1 without a gap, then fills the table. Several
// symbols may share an ID. Returns null on success or the message to log, and the table is not
// touched until every entry has passed.
const char* BuildSymbolTable(
    const std::vector<std::pair<std::string, int32_t>>& phoneme_ids,
    int32_t num_symbols,
    PhonemeSymbolTable* table) {
  if (num_symbols <= 0)
    return "num_symbols must be positive";
  // Fewer entries than IDs can never cover them all. Testing this before the vector is created
  // also keeps its size within the number of entries actually parsed, however large num_symbols
  // is.
  if (phoneme_ids.size() < static_cast<size_t>(num_symbols))
    return "phoneme_id_map does not cover num_symbols";
  std::vector<bool> used(static_cast<size_t>(num_symbols), false);
  std::unordered_map<std::string, int32_t> ids;
  for (const auto& [symbol, id] : phoneme_ids) {
    if (symbol.empty() || id < 0 || id >= num_symbols)
      return "phoneme_id_map contains an invalid entry";
    used[static_cast<size_t>(id)] = true;
    ids[symbol] = id;
  }
  // The size test alone is not enough: with num_symbols 3 and IDs 0, 1, 1 the count fits, but ID 2
  // is never used.
  for (bool u : used) {
    if (!u)
      return "phoneme_id_map does not cover every symbol ID";
  }
  if (!table->Assign(std::move(ids)))
    return "phoneme_id_map is missing ^, $ or _";
  return nullptr;
}

}  // namespace

// Returns 0, or -1 after an error is logged. Once the null check has passed, both outputs are
// reset, so a failed load leaves a default configuration and an empty table, never those of an
// earlier voice. model_sample_rate only selects file names; the sample_rate setting comes from the
// JSON.
int32_t VoiceModelConfig::Load(const std::string& model_dir,
                               VoiceModelConfig* config,
                               PhonemeSymbolTable* symbols,
                               int32_t model_sample_rate) {
  if (config == nullptr || symbols == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "model config output must not be null");
    return -1;
  }
  *config = VoiceModelConfig();
  symbols->Clear();
  if (!ResourceDirectoryExists(model_dir)) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "model directory does not exist: %s",
                    model_dir.c_str());
    return -1;
  }
  // Must stay alive while the reader runs, as the reader holds only a view of it.
  std::string text;
  if (ReadResourceTextFile(
          model_dir, AppendModelSampleRateSuffix("config.json", model_sample_rate),
          &text) != 0)
    return -1;
  ParsedConfig parsed;
  // Read has already logged the reason with its byte offset; the checks below return their message
  // instead, and it is logged here.
  if (!ConfigReader(text).Read(&parsed))
    return -1;
  // This must precede BuildSymbolTable, which is skipped once a rule has failed.
  const char* error = ValidateConfig(parsed.config, parsed.phoneme_ids);
  if (error == nullptr)
    error = BuildSymbolTable(parsed.phoneme_ids, parsed.config.num_symbols,
                             symbols);
  if (error != nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "%s", error);
    return -1;
  }
  static const char* const kGraphFiles[][2] = {
      {"encoder-duration-predictor param", "encdp.qvex.nuvelaparams"},
      {"encoder-duration-predictor bin", "encdp.qvex.nuvelabin"},
      {"flow-decoder param", "flowdec.qvex.nuvelaparams"},
      {"flow-decoder bin", "flowdec.qvex.nuvelabin"},
  };
  // Files are tested for existence only, not opened. They take the same suffix as the
  // configuration, so at 22050 the first is "encdp_22k.qvex.nuvelaparams".
  for (const auto& file : kGraphFiles) {
    const std::string path = JoinResourcePath(
        model_dir, AppendModelSampleRateSuffix(file[1], model_sample_rate));
    if (!ResourceFileExists(path)) {
      OFFLINE_TTS_LOG(kOfflineTtsError, "missing %s: %s", file[0], path.c_str());
      // The table was filled before this loop and has to be emptied again; the configuration is
      // still at its defaults, because it is moved out only after the loop.
      symbols->Clear();
      return -1;
    }
  }
  *config = std::move(parsed.config);
  return 0;
}

}  // namespace offline
}  // namespace voxcore

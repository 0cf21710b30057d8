/*
 * Builds one token stream for a group in two stages: Process walks the language runs of each
 * segment, chooses the converter and records the Chinese words, then AppendG2pTokens turns the
 * phonemes of a run into ids. Both write through AppendToken, which keeps the four per-token
 * vectors equal in length. Initialize has to succeed before Process, which otherwise fails. When
 * Process fails with a non-null output, that output is left empty, so a caller never sees half a
 * group.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/frontend.h"

#include <limits>
#include <utility>

#include "sdk/voxcore/tts/offline/internal/frontend/chinese_text_normalizer.h"
#include "sdk/voxcore/tts/offline/internal/frontend/common_text_normalizer.h"
#include "sdk/voxcore/tts/offline/internal/frontend/language_run_builder.h"
#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"
#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

namespace voxcore {
namespace offline {

namespace {

// The symbols that may end a clause.
const char* const kSeparatorSymbols[] = {
    "，", "；", "。", "！", "？", "、", "：", "EN:,", "EN:;",
    "EN:.", "EN:!", "EN:?", "EN::"};

// Clears, logs and returns -1 in one call, so an error exit can be a single return statement and
// cannot forget the reset.
int Fail(FrontendOutput* output, const char* message) {
  *output = FrontendOutput();
  OFFLINE_TTS_LOG(kOfflineTtsError, "%s", message);
  return -1;
}

void AppendToken(FrontendOutput* out, int32_t id, uint8_t pad_inside,
                 uint8_t tone, int32_t word) {
  out->token_ids.push_back(id);
  out->pad_inside_word.push_back(pad_inside);
  out->is_tone.push_back(tone);
  out->word_index.push_back(word);
}

}  // namespace

// Compares the whole symbol, so "..." comes back unchanged. AppendG2pTokens relies on that
// equality to skip a second lookup that would give the same answer.
std::string ToFullWidthPunctuation(const std::string& symbol) {
  static const char* const kMap[][2] = {{",", "，"}, {".", "。"}, {"?", "？"},
                                        {"!", "！"}, {";", "；"}, {":", "："},
                                        {"-", "—"}};
  for (const auto& m : kMap) {
    if (symbol == m[0])
      return m[1];
  }
  return symbol;
}

// The result is a view into the caller's bytes and lives no longer than they do. For text of
// spaces only, the first loop reaches the end, the second does nothing and the view is empty.
std::string_view TrimAsciiSpace(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && IsAsciiSpace(static_cast<unsigned char>(text[b])))
    ++b;
  while (e > b && IsAsciiSpace(static_cast<unsigned char>(text[e - 1])))
    --e;
  return text.substr(b, e - b);
}

// Process asks this to decide on the leading comma: "A" followed by a Chinese run counts as a
// Chinese start. A lower-case "a" or a lone "A" does not.
bool IsLeadingLetterA(const std::vector<LanguageRun>& runs) {
  return runs.size() >= 2 && runs[0].language == 1 &&
         TrimAsciiSpace(runs[0].text) == "A" && runs[1].language == 0;
}

Frontend::Frontend() = default;
Frontend::~Frontend() = default;

int Frontend::Initialize(const PhonemeSymbolTable& symbols,
                         std::unique_ptr<IG2p> chinese_g2p,
                         std::unique_ptr<IG2p> english_g2p) {
  // Both checks come before the first assignment, so a failed call leaves the table and converters
  // of an earlier one in place.
  if (symbols.Size() == 0) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "phoneme ID map must not be empty");
    return -1;
  }
  if (chinese_g2p == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "Chinese G2P must not be null");
    return -1;
  }
  symbols_ = symbols;
  chinese_g2p_ = std::move(chinese_g2p);
  english_g2p_ = std::move(english_g2p);
  return 0;
}

int Frontend::NormalizeDocument(std::string_view text,
                                std::string* normalized) const {
  std::string common;
  // A failure of the first normaliser returns before |*normalized| has been passed to anything.
  if (int status = CommonTextNormalizer().Normalize(text, &common))
    return status;
  return ChineseTextNormalizer().NormalizeDocument(common, normalized);
}

int Frontend::Process(const std::vector<std::string>& segments,
                      FrontendOutput* output) const {
  return Process(segments.data(), segments.size(), output);
}

int Frontend::Process(const std::string* segments, size_t count,
                      FrontendOutput* output) const {
  if (output == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "frontend output must not be null");
    return -1;
  }
  *output = FrontendOutput();
  if (chinese_g2p_ == nullptr)
    return Fail(output, "frontend is not initialized");
  if (segments == nullptr || count == 0)
    return Fail(output, "frontend segments must not be empty");
  size_t total = 0;
  for (size_t s = 0; s < count; ++s) {
    if (segments[s].empty())
      return Fail(output, "frontend segment must not be empty");
    // Written as a subtraction because the sum itself could wrap. Once the total is known to fit,
    // group_offset, which adds up the same sizes, cannot overflow either.
    if (total > std::numeric_limits<size_t>::max() - segments[s].size())
      return Fail(output, "frontend segments are too long");
    total += segments[s].size();
  }

  std::vector<LanguageRun> runs;
  // The first segment is cut before the main loop because the leading comma depends on its runs.
  // The loop reuses them for s == 0 and cuts only the later segments.
  if (int status = BuildLanguageRuns(segments[0], &runs)) {
    *output = FrontendOutput();
    return status;
  }
  if (runs.empty())
    return Fail(output, "text produced no language runs");
  // A group that opens in Chinese, or with a lone "A" before Chinese, gets a comma and PAD after
  // the start token. One that opens with other English gets neither, and then the table need not
  // contain the comma.
  const bool leading_comma = runs[0].language == 0 || IsLeadingLetterA(runs);
  const int32_t pad = symbols_.PadId();
  int32_t comma = -1;
  if (leading_comma) {
    comma = symbols_.IdOf("，");
    if (comma < 0)
      return Fail(output, "model has no token ID for leading Chinese comma");
  }
  AppendToken(output, symbols_.BosId(), 0, 0, -1);
  if (leading_comma) {
    AppendToken(output, comma, 0, 0, -1);
    AppendToken(output, pad, 0, 0, -1);
  }
  std::vector<int32_t> separators;
  // A single segment has no clause boundary, so the symbols are looked up only for two or more.
  // One the table lacks leaves a negative id here, which the comparison below ignores.
  if (count > 1) {
    output->clause_separators.reserve(count - 1);
    for (const char* s : kSeparatorSymbols)
      separators.push_back(symbols_.IdOf(s));
  }

  const ChineseTextNormalizer chinese_normalizer;
  // Declared outside the segment loop, so a Chinese run that opens a segment still knows that
  // English came before it. It is set even when the English run is skipped for want of a
  // converter, and blank runs leave it alone.
  bool previous_english = false;
  size_t group_offset = 0;
  for (size_t s = 0; s < count; ++s) {
    const std::string& segment = segments[s];
    if (s > 0) {
      if (int status = BuildLanguageRuns(segment, &runs)) {
        *output = FrontendOutput();
        return status;
      }
      if (runs.empty())
        return Fail(output, "frontend segment produced no language runs");
    }
    // Taken after the start token and comma, so those never count as output of the first segment.
    const size_t first_token = output->token_ids.size();
    // Runs are matched back to back from the segment's start, with |expected| as the next byte.
    // After the first run that differs from the segment text, the position is lost and the
    // remaining runs of this segment stay unlocated.
    size_t expected = 0;
    bool locating = true;
    for (const LanguageRun& run : runs) {
      size_t run_start = 0;
      bool located = false;
      if (locating && segment.compare(expected, run.text.size(), run.text) == 0 &&
          expected + run.text.size() <= segment.size()) {
        located = true;
        run_start = expected;
        expected += run.text.size();
      } else {
        locating = false;
      }
      const std::string_view trimmed = TrimAsciiSpace(run.text);
      if (trimmed.empty())
        continue;
      G2pOutput g2p;
      int64_t word_base = -1;
      if (run.language == 1) {
        previous_english = true;
        if (english_g2p_ == nullptr) {
          OFFLINE_TTS_LOG(kOfflineTtsWarning,
                          "English G2P is not configured; skip English run "
                          "(%zu bytes)",
                          trimmed.size());
          continue;
        }
        if (int status = english_g2p_->Convert(trimmed, &g2p)) {
          *output = FrontendOutput();
          return status;
        }
      } else {
        std::string normalized;
        if (int status = chinese_normalizer.Normalize(trimmed, previous_english,
                                                      &normalized)) {
          *output = FrontendOutput();
          return status;
        }
        previous_english = false;
        if (normalized.empty())
          continue;
        if (int status = chinese_g2p_->Convert(normalized, &g2p)) {
          *output = FrontendOutput();
          return status;
        }
        // Only Chinese runs record words. An English run keeps word_base at -1, which gives its
        // tokens the word index -1.
        if (!g2p.words.empty()) {
          word_base = static_cast<int64_t>(output->words.size());
          if (word_base >= (int64_t{1} << 31))
            return Fail(output, "frontend word index cannot be represented");
          // If normalising changed the text, the converter's words no longer correspond to bytes
          // of the segment, so they are stored without a range.
          const bool locate_words = located && normalized == trimmed;
          // Words are searched from the run's start to its end.
          size_t search = run_start;
          const size_t run_end = run_start + run.text.size();
          for (const G2pWord& w : g2p.words) {
            FrontendWord word;
            word.text = w.text;
            word.dictionary_flag = w.dictionary_flag;
            if (locate_words && !w.text.empty()) {
              // Searching on from the last hit gives repeated words separate ranges: two words "好"
              // in a run "好好" at offset 0 get bytes 0 to 3 and 3 to 6. A word not found keeps its
              // all-ones range and does not move the search.
              const size_t found = segment.find(w.text, search);
              if (found != std::string::npos && found < run_end &&
                  found + w.text.size() <= run_end) {
                word.byte_begin = group_offset + found;
                word.byte_end = group_offset + found + w.text.size();
                search = found + w.text.size();
              }
            }
            output->words.push_back(std::move(word));
          }
        }
      }
      if (int status = AppendG2pTokens(g2p, word_base, output)) {
        *output = FrontendOutput();
        return status;
      }
    }
    // A lone segment without tokens is a success with an empty output, start token included. In a
    // larger group it is an error, since each segment but the last must supply a separator.
    if (output->token_ids.size() == first_token) {
      *output = FrontendOutput();
      if (count == 1)
        return 0;
      return Fail(output, "frontend clause produced no Token");
    }
    // The last segment may end in anything. The others must end in a separator symbol followed by
    // PAD.
    if (s + 1 < count) {
      size_t last = output->token_ids.size() - 1;
      bool own_non_pad = false;
      for (size_t t = first_token; t <= last; ++t)
        own_non_pad = own_non_pad || output->token_ids[t] != pad;
      // Requiring a non-PAD token of this segment's own also guarantees that the backward walk
      // below stops inside the segment. For "h ao 3 _ ， _" it steps over the last PAD and stops at
      // the comma.
      if (output->token_ids[last] != pad || !own_non_pad)
        return Fail(output, "frontend clause does not end with a separator PAD");
      while (output->token_ids[last] == pad)
        --last;
      const int32_t id = output->token_ids[last];
      bool is_separator = false;
      for (int32_t sep : separators)
        is_separator = is_separator || (id >= 0 && id == sep);
      if (!is_separator)
        return Fail(output,
                    "frontend clause does not end with a valid separator Token");
      output->clause_separators.push_back(last);
    }
    group_offset += segment.size();
  }
  AppendToken(output, symbols_.EosId(), 0, 0, -1);
  // One index addresses all four vectors, so a length mismatch would attach flags and words to the
  // wrong tokens.
  const size_t n = output->token_ids.size();
  if (output->pad_inside_word.size() != n || output->is_tone.size() != n ||
      output->word_index.size() != n)
    return Fail(output, "frontend token metadata is misaligned");
  return 0;
}

// A Chinese syllable arrives as two phonemes with the same tone. The first stores its tone in
// pending_tone, the second writes tone and PAD: "n" and "i", both with tone 3, become n, i, 3,
// PAD. A non-zero pending_tone therefore means that a final is still due, and anything else in its
// place is an error.
int Frontend::AppendG2pTokens(const G2pOutput& g2p, int64_t word_base,
                              FrontendOutput* output) const {
  if (int status = ValidateG2pOutput(g2p, "frontend G2P"))
    return status;
  const int32_t pad = symbols_.PadId();
  int32_t pending_tone = 0;
  // Counts the words finished so far, so the first phoneme belongs to word_base itself and the
  // next word to word_base + 1.
  int64_t word_ends = 0;
  for (size_t i = 0; i < g2p.phonemes.size(); ++i) {
    const std::string& phoneme = g2p.phonemes[i];
    const bool chinese = g2p.languages[i] == 0;
    if (chinese && phoneme.size() == 1 &&
        IsAsciiSpace(static_cast<unsigned char>(phoneme[0])))
      continue;
    const int32_t word =
        word_base < 0 ? -1 : static_cast<int32_t>(word_base + word_ends);
    // A phoneme without a word-end entry counts as not inside a word.
    const uint8_t inside =
        i < g2p.word_ends.size() && g2p.word_ends[i] == 0 ? 1 : 0;
    int32_t id = symbols_.IdOf(phoneme);
    // The symbol as given wins. Only when the table lacks it is the full-width form tried, such as
    // "，" for ",".
    if (id < 0) {
      const std::string full = ToFullWidthPunctuation(phoneme);
      if (full != phoneme)
        id = symbols_.IdOf(full);
    }
    if (id < 0) {
      if (pending_tone != 0)
        return Fail(output, "Chinese G2P returned an incomplete syllable "
                            "before unknown symbol");
      OFFLINE_TTS_LOG(kOfflineTtsWarning, "map unknown symbol to silent token: %s",
                      phoneme.c_str());
      // An unknown symbol becomes one PAD in all, not a symbol and PAD pair, and the run goes on.
      AppendToken(output, pad, 0, 0, word);
    } else {
      AppendToken(output, id, 0, 0, word);
      const int32_t tone = g2p.tones[i];
      if (!chinese || tone <= 0) {
        if (pending_tone != 0)
          return Fail(output, "Chinese G2P returned an incomplete syllable");
        AppendToken(output, pad, inside, 0, word);
      } else if (pending_tone == 0) {
        // Nothing follows an initial yet: its PAD and the step of the word count at the loop's end
        // are left to the final.
        pending_tone = tone;
        continue;
      } else {
        if (tone != pending_tone)
          return Fail(output, "Chinese initial and final have different tones");
        const std::string tone_symbol = std::to_string(tone);
        const int32_t tone_id = symbols_.IdOf(tone_symbol);
        if (tone_id < 0) {
          *output = FrontendOutput();
          OFFLINE_TTS_LOG(kOfflineTtsError,
                          "model has no token ID for Chinese tone: %s",
                          tone_symbol.c_str());
          return -1;
        }
        AppendToken(output, tone_id, 0, 1, word);
        AppendToken(output, pad, inside, 0, word);
        pending_tone = 0;
      }
    }
    if (i < g2p.word_ends.size() && g2p.word_ends[i] != 0)
      ++word_ends;
  }
  // The run stopped after an initial. Tones are not carried over to the next run, so the syllable
  // can no longer be completed.
  if (pending_tone != 0)
    return Fail(output, "Chinese G2P returned an incomplete syllable");
  return 0;
}

}  // namespace offline
}  // namespace voxcore

// The Chinese normalisation rules' regular expressions, each with where
// its matches can begin, and the replacement loop that uses both.
//
// ReplaceRule gives what RegexReplaceEach gives, but calls the matcher only
// at positions where a match can begin: at a listed label, at the first
// digit of a run (a leading "\d+" that fails there fails inside the run
// too), after a non-digit byte that a digit follows. The matcher then runs
// anchored at the position, with the byte before it visible to "\b" and
// "^" when the position is not where the search resumed. This keeps every
// rule linear in the text: a search from each digit of a long run would
// scan the rest of the run each time.
//
// Patterns are matched byte by byte over UTF-8 by MakeRuleRegex.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_RULE_PATTERNS_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_RULE_PATTERNS_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace voxcore {
namespace offline {
namespace patterns {
// Run rules.
inline constexpr char kDottedNumber[] = R"re(\d+(?:\.\d+){2,})re";
inline constexpr char kDateWithYear[] =
    R"re((^|[^0-9])(\d{4}|\d{2})年(?:(1[0-2]|0?[1-9])月)?(?:(3[01]|[12][0-9]|0?[1-9])(日|号))?(?![0-9]))re";
inline constexpr char kNumericDate[] =
    R"re((^|[^0-9])(\d{4})[- /.](1[012]|0?[1-9])[- /.](3[01]|[12][0-9]|0?[1-9])(?![0-9]))re";
inline constexpr char kClockRange[] =
    R"re((^|[^0-9:])([01]?[0-9]|2[0-3]):([0-5][0-9])(?::([0-5][0-9]))?(?:~|～|-|–|—)([01]?[0-9]|2[0-3]):([0-5][0-9])(?::([0-5][0-9]))?(?![0-9:]))re";
inline constexpr char kClockTime[] =
    R"re((^|[^0-9:])([01]?[0-9]|2[0-3]):([0-5][0-9])(?::([0-5][0-9]))?(?![0-9:]))re";
inline constexpr char kTemperatureRange[] =
    R"re((-?\d+(?:\.\d+)?)(?:~|～|-|–|—)(-?\d+(?:\.\d+)?)(°C|℃|度|摄氏度))re";
inline constexpr char kTemperature[] =
    R"re((-?)(\d+(?:\.\d+)?)(°\s*C|℃|度|摄氏度))re";
inline constexpr char kFraction[] = R"re((-?)(\d+)/(\d+))re";
inline constexpr char kPercentage[] = R"re((-?)(\d+(?:\.\d+)?)(?:%|％))re";
inline constexpr char kMobile[] =
    R"re((^|[^0-9])((?:\+?86 ?)?1(?:[38][0-9]|5[0-35-9]|7[678]|9[89])[0-9]{8})([^0-9]|$))re";
inline constexpr char kLandlineTwoHyphens[] =
    R"re((^|[^0-9])(0[0-9]{2,3}-[0-9]{3,4}-[0-9]{4})([^0-9]|$))re";
inline constexpr char kLandline[] =
    R"re((^|[^0-9])(0(?:10|2[1-3]|[3-9][0-9]{2})-?[1-9][0-9]{6,7}|[1-9][0-9]{7})([^0-9]|$))re";
inline constexpr char kServiceNumber[] =
    R"re((^|[^0-9])(400-?[0-9]{3}-?[0-9]{4})([^0-9]|$))re";
inline constexpr char kNumericRange[] =
    R"re((-?(?:\d+(?:\.\d+)?|\.\d+))(?:~|～|-|–|—)(-?(?:\d+(?:\.\d+)?|\.\d+)))re";
inline constexpr char kLabelledCode[] =
    R"re((编号|工号|验证码|房间号|代码)(\d+))re";
inline constexpr char kNumberedPlace[] = R"re(第(\d{2,})号)re";
inline constexpr char kLongDigits[] = R"re(\d{9,})re";
inline constexpr char kQuantity[] =
    R"re((^|[^0-9.])(\d+)((?:多|余|几|\+)?)(块钱|小时|公里|千克|克|毫克|毫升|毫米|厘米|平方米|立方米|个月|个|只|条|人|名|位|家|户|层|件|本|页|岁|年|月|日|天|周|季|秒|分|刻|元|块|角|毛|钱|两|斤|吨|升|盘|碗|杯|瓶|袋|盒|箱|辆|座|场|回|套|段|支|张|颗|粒|堆|道|面|片|门|科|束|米))re";
inline constexpr char kAnyNumber[] = R"re(-?(?:\d+(?:\.\d+)?|\.\d+))re";

// Document rules.
inline constexpr char kPassword[] = R"re((密码)(?:是|为|：|:)?\s*(\d+))re";
inline constexpr char kRoomNumber[] =
    R"re((?:No|NO|no)\.?\s*(\d+)(?:号房间|房间))re";
inline constexpr char kBuilding[] = R"re(([A-Z])座(?:-|–|—)?(\d+))re";
inline constexpr char kLetterNumberDash[] =
    R"re(([A-Z])(\d+)(?:-|–|—)(\d+)(号))re";
inline constexpr char kLabelledLetterCode[] =
    R"re((任务编号|编号|舰船|航班|列车)(\s*(?:：|:)?\s*)([A-Z])(?:-|–|—)(\d+))re";
inline constexpr char kOrderNumber[] =
    R"re((订单号\s*(?:：|:)?\s*)([A-Z][A-Z0-9]*(?:-[A-Z0-9]+)+))re";
inline constexpr char kTrainNumber[] = R"re(([GDCZTKN])(\d{1,4})次)re";
inline constexpr char kDuration[] =
    R"re((剩余时间|倒计时|时长|用时|耗时)(\s*(?:是|为|：|:)?\s*)(\d{1,3}):([0-5]\d):([0-5]\d)(?!\d))re";
inline constexpr char kRatio[] =
    R"re((人数比例|比例|比分)(\s*(?:是|为|：|:)?\s*)(\d+(?:\.\d+)?)(?:：|:)(\d+(?:\.\d+)?))re";
inline constexpr char kHpMp[] = R"re((HP|MP)\s*(\d+)\s*/\s*(\d+))re";
inline constexpr char kWinScore[] =
    R"re((以\s*)(\d+)(?:：|:)(\d+)(\s*(?:战胜|击败|获胜)))re";
inline constexpr char kYearSpan[] =
    R"re((^|[^0-9])(\d{4})(?:~|～|-|–|—)(\d{4})年(?![0-9]))re";
inline constexpr char kGraduatingClass[] = R"re((^|[^0-9])(\d{4})(届)(?![0-9]))re";
inline constexpr char kFourDigitDecade[] =
    R"re((^|[^0-9])(\d{4})(年代)(?![0-9]))re";
inline constexpr char kTwoDigitDecade[] =
    R"re((^|[^0-9])(\d{2})(年代)(?![0-9]))re";
inline constexpr char kGeneration[] = R"re((^|[^0-9])(\d{2})(后)(?![0-9]))re";
inline constexpr char kCentury[] = R"re((^|[^0-9])(\d{1,2})(世纪)(?![0-9]))re";
inline constexpr char kMonthDay[] =
    R"re((^|[^0-9])(1[0-2]|0?[1-9])月(3[01]|[12][0-9]|0?[1-9])(日|号)(?![0-9]))re";
inline constexpr char kSlashMonthDay[] =
    R"re((^|[^0-9])(0[1-9]|1[0-2])/(0[1-9]|[12][0-9]|3[01])([^0-9]|$))re";
inline constexpr char kCurrency[] =
    R"re((¥|￥|\$|£|€)\s*(\d+(?:\.\d+)?)(?![0-9.]))re";
inline constexpr char kEmergencyNumber[] =
    R"re((报警电话|急救电话|火警电话|拨打)(\s*(?:是|为|：|:)?\s*)(110|119|120|122)(?!\d))re";
inline constexpr char kLastDigits[] =
    R"re((尾号)(\s*(?:是|为|：|:)?\s*)(\d{3,6})(?!\d))re";
inline constexpr char kMaskedMobile[] =
    R"re((^|[^0-9])(1[3-9]\d)\*{3,4}(\d{4})(?![0-9]))re";
inline constexpr char kBodyHeight[] = R"re((^|[^0-9])(\d)米(\d{1,2})(?![0-9]))re";
inline constexpr char kExperience[] = R"re((经验值)\s*\+\s*(\d+))re";
inline constexpr char kCooldown[] = R"re((CD)\s*(\d+)\s*s\b)re";
// "\bLv\.?\s*(\d+)" in any letter case, spelled out because the rule
// compiler takes no flags.
inline constexpr char kLevel[] = R"re(\b[Ll][Vv]\.?\s*(\d+))re";
inline constexpr char kOrdinal[] =
    R"re(第(\d+)(章|卷|节|回|幕|部|季|集|层|页|名|位|次|号|年|月|日|天|周|场|轮|册|个|人))re";

}  // namespace patterns

// Where a rule's match can begin.
struct RuleStart {
  enum Kind : uint8_t {
    // The first digit of a run, the resume point, or a byte of |extra|.
    kDigitRun,
    // "(^|[^0-9])" and a digit (or a byte of |extra|): the resume point
    // when it is such a byte, or a non-digit byte before one.
    kAfterNonDigit,
    // One of |literals| (null-terminated).
    kLiterals,
    // An ASCII capital.
    kCapital,
  };
  Kind kind;
  const char* extra;
  const char* const* literals;
  // For kDigitRun and kAfterNonDigit: the bytes one of which must follow
  // the number's first run of digits (null: any), and the run's least
  // length.
  const char* follow = nullptr;
  uint8_t min_digits = 1;
};

struct ChineseRule {
  const char* name;
  const char* pattern;
  RuleStart start;
};

// A rule compiled once for the process.
struct CompiledRule {
  explicit CompiledRule(const ChineseRule& rule);
  RuleStart start;
  std::regex regex;
};

// |pattern|'s rule compiled into an object that is never destroyed, for a
// function-local static reference: the synthesis thread may still apply it
// while the process exits.
//   static const CompiledRule& kRoom = ProcessRule(patterns::kRoomNumber);
const CompiledRule& ProcessRule(const char* pattern);

// Every match of |rule|, left to right, replaced by |build|'s output, as
// RegexReplaceEach(text, rule.regex, build) gives it.
std::string ReplaceRule(
    std::string_view text,
    const CompiledRule& rule,
    const std::function<std::string(const std::cmatch&)>& build);

// The rules in the order they run (the date rules appear in both lists).
const std::vector<ChineseRule>& ChineseRunRules();
const std::vector<ChineseRule>& ChineseDocumentRules();
// The rule of either list with |pattern| (one of the constants above).
const ChineseRule& FindChineseRule(const char* pattern);

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_CHINESE_RULE_PATTERNS_H_

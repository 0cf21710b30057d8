/*
 * Turns an argument vector into an ordered list, argv_, and a map from switch name to value,
 * switches_. Parsing starts with Reset(), which creates the program slot, and then hands each
 * further element to AppendSwitch or AppendArg. begin_args_ marks the border between switches and
 * plain arguments in argv_ and moves up by one for each switch added. The process-wide instance
 * sits in an atomic pointer that Init sets at most once.
 */
#include "base/command_line.h"

#include <stddef.h>

#include <atomic>
#include <utility>

#include "base/strings/string_util.h"

namespace base {

namespace {

// Tried in this order, so that "--x" is read with the long prefix.
const char* const kSwitchPrefixes[] = {"--", "-"};
constexpr char kSwitchTerminator[] = "--";
constexpr char kSwitchValueSeparator = '=';

std::atomic<CommandLine*> g_current_process{nullptr};

// Length of the prefix `text` starts with, 0 when none.
size_t GetSwitchPrefixLength(StringView text) {
  // "---a" matches the long prefix and gives 2, which leaves "-a" as the name.
  for (const char* prefix : kSwitchPrefixes) {
    const StringView prefix_view(prefix);
    if (text.size() >= prefix_view.size() &&
        text.substr(0, prefix_view.size()) == prefix_view) {
      return prefix_view.size();
    }
  }
  return 0;
}

// Splits a switch element into its switch text (prefix kept) and value.
// A bare prefix ("-" or "--") is not a switch.
bool IsSwitch(const std::string& element,
              std::string* switch_string,
              std::string* value) {
  const size_t prefix_length = GetSwitchPrefixLength(element);
  if (prefix_length == 0 || prefix_length == element.size())
    return false;

  // Only the first separator splits: "-vmodule=foo=1" gives "-vmodule" and "foo=1". Without a
  // separator, substr takes the whole element.
  const size_t equals = element.find(kSwitchValueSeparator);
  *switch_string = element.substr(0, equals);
  // npos needs its own branch, as npos + 1 wraps to 0 and would copy the whole element. The clear
  // matters because the caller reuses |value| from one element to the next.
  if (equals == std::string::npos)
    value->clear();
  else
    *value = element.substr(equals + 1);
  return true;
}

std::string TrimmedCopy(StringView text) {
  std::string trimmed;
  TrimWhitespaceAscii(text, TRIM_ALL, &trimmed);
  return trimmed;
}

}  // namespace

CommandLine::CommandLine(const FilePath& program) {
  // Must come first, since SetProgram writes to element 0, which Reset() creates.
  Reset();
  SetProgram(program);
}

CommandLine::CommandLine(int argc, const char* const* argv) {
  InitFromArgv(argc, argv);
}

CommandLine::CommandLine(const StringVector& argv) {
  InitFromArgv(argv);
}

CommandLine::~CommandLine() = default;

// static
bool CommandLine::Init(int argc, const char* const* argv) {
  // Saves building an instance that would be thrown away; the exchange below is what decides a
  // race.
  if (g_current_process.load(std::memory_order_acquire))
    return false;
  CommandLine* command_line = new CommandLine(argc, argv);
  CommandLine* expected = nullptr;
  // The release half publishes the finished object to threads that load the pointer with acquire.
  if (!g_current_process.compare_exchange_strong(expected, command_line,
                                                 std::memory_order_acq_rel)) {
    // Another thread won the race; its instance stays.
    delete command_line;
    return false;
  }
  return true;
}

// static
CommandLine* CommandLine::ForCurrentProcess() {
  return g_current_process.load(std::memory_order_acquire);
}

void CommandLine::InitFromArgv(int argc, const char* const* argv) {
  StringVector list;
  if (argc > 0 && argv) {
    list.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i)
      list.emplace_back(argv[i] ? argv[i] : "");
  }
  InitFromArgv(list);
}

void CommandLine::InitFromArgv(const StringVector& argv) {
  Reset();
  if (argv.empty()) {
    SetProgram(FilePath());
    return;
  }
  SetProgram(FilePath(argv[0]));

  bool parse_switches = true;
  std::string switch_string;
  std::string value;
  for (size_t i = 1; i < argv.size(); ++i) {
    // Trimming the whole element leaves whitespace after the separator alone: "--a= b" keeps the
    // value " b".
    const std::string element = TrimmedCopy(argv[i]);
    // There is no skip to the next element, so the terminator itself falls through to AppendArg.
    if (element == kSwitchTerminator)
      parse_switches = false;
    if (parse_switches && IsSwitch(element, &switch_string, &value))
      AppendSwitch(switch_string, value);
    else
      AppendArg(element);
  }
}

FilePath CommandLine::GetProgram() const {
  return FilePath(argv_[0]);
}

void CommandLine::SetProgram(const FilePath& program) {
  argv_[0] = TrimmedCopy(program.value());
}

void CommandLine::AppendSwitch(StringView switch_string, StringView value) {
  // The prefix is dropped for the key only, so "-v" and "--v" share one map entry while argv_
  // keeps the form given.
  const size_t prefix_length = GetSwitchPrefixLength(switch_string);
  const StringView key = switch_string.substr(prefix_length);
  switches_[std::string(key.data(), key.size())] =
      StringType(value.data(), value.size());

  std::string argv_form;
  if (prefix_length == 0)
    argv_form = kSwitchPrefixes[0];
  argv_form.append(switch_string.data(), switch_string.size());
  // An empty value drops the separator, so "--a=" is listed as "--a".
  if (value.size() != 0) {
    argv_form.push_back(kSwitchValueSeparator);
    argv_form.append(value.data(), value.size());
  }
  // With argv_ {"prog", "a"} and begin_args_ 1, adding "--s1" gives {"prog", "--s1", "a"} and
  // begin_args_ 2.
  argv_.insert(argv_.begin() + static_cast<ptrdiff_t>(begin_args_),
               std::move(argv_form));
  ++begin_args_;
}

void CommandLine::AppendArg(StringView arg) {
  argv_.emplace_back(arg.data(), arg.size());
}

bool CommandLine::HasSwitch(StringView name) const {
  return switches_.find(std::string(name.data(), name.size())) !=
         switches_.end();
}

CommandLine::StringType CommandLine::GetSwitchValueNative(
    StringView name) const {
  const auto it = switches_.find(std::string(name.data(), name.size()));
  return it == switches_.end() ? StringType() : it->second;
}

std::string CommandLine::GetSwitchValueASCII(StringView name) const {
  StringType value = GetSwitchValueNative(name);
  if (!IsStringAscii(value.data(), value.size()))
    return std::string();
  return value;
}

void CommandLine::Reset() {
  argv_.assign(1, StringType());
  switches_.clear();
  begin_args_ = 1;
}

}  // namespace base

// CommandLine: a program's argument vector as program path, switches and
// plain arguments.
//
// An element is a switch when it starts with "--" or "-" followed by at
// least one more byte; its name runs up to the first "=" and its value is
// everything after it. Elements are trimmed of ASCII whitespace first. After
// the terminator "--" every element is a plain argument (the terminator
// itself is kept as one).
//
//   const char* argv[] = {"prog", "--v=2", "-vmodule=foo=1", "x", "--", "--y"};
//   CommandLine command_line(6, argv);
//   command_line.HasSwitch("v");                   // true
//   command_line.GetSwitchValueASCII("vmodule");   // "foo=1"
//   command_line.HasSwitch("y");                   // false: after "--"
//
// The process-wide instance is made once by CommandLine::Init at start-up
// and never replaced or destroyed; base logging reads its "v" and "vmodule"
// switches. Init is safe to race, but the instance's contents must not be
// changed once other threads read it; const reads need no lock.

#ifndef BASE_COMMAND_LINE_H_
#define BASE_COMMAND_LINE_H_

#include <stddef.h>

#include <map>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/strings/string_view.h"

namespace base {

class CommandLine {
 public:
  using StringType = std::string;
  using StringVector = std::vector<StringType>;
  // Switch name (without prefix) to value ("" when none).
  using SwitchMap = std::map<std::string, StringType>;

  // A command line holding only `program`.
  explicit CommandLine(const FilePath& program);
  // Parses the first `argc` elements of `argv` (see InitFromArgv).
  CommandLine(int argc, const char* const* argv);
  // Parses `argv`; element 0 is the program.
  explicit CommandLine(const StringVector& argv);
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;
  ~CommandLine();

  // Creates the process-wide instance from the arguments on the first call
  // and returns true; later calls change nothing and return false.
  static bool Init(int argc, const char* const* argv);

  // The process-wide instance, or null before Init.
  static CommandLine* ForCurrentProcess();

  // Resets this object and parses the first `argc` elements of `argv`; a
  // count of 0 or less, or a null vector, leaves an empty program and
  // nothing else. A null element is read as an empty string.
  void InitFromArgv(int argc, const char* const* argv);
  // Resets this object and parses `argv`; element 0 is the program.
  void InitFromArgv(const StringVector& argv);

  // The program, element 0 of argv().
  FilePath GetProgram() const;
  // Sets the program, trimmed of ASCII whitespace at both ends.
  void SetProgram(const FilePath& program);

  // Adds a switch ahead of the plain arguments, after earlier switches.
  // `switch_string` may carry a prefix ("--" or "-"); without one, "--" is
  // used in argv(). A switch already present takes the new value, while
  // argv() keeps both forms.
  void AppendSwitch(StringView switch_string, StringView value = StringView());

  // Appends a plain argument at the end of argv().
  void AppendArg(StringView arg);

  // True when `name` (without prefix, case-sensitive) is a switch.
  bool HasSwitch(StringView name) const;

  // The value of switch `name`, "" when absent or given without a value.
  StringType GetSwitchValueNative(StringView name) const;
  // As GetSwitchValueNative, but "" when the value has a non-ASCII byte.
  std::string GetSwitchValueASCII(StringView name) const;

  // The program, the switches in their argv form, then the plain arguments.
  const StringVector& argv() const { return argv_; }
  // All switches by name.
  const SwitchMap& GetSwitches() const { return switches_; }
  // The plain arguments, in order (everything in argv after the switches).
  StringVector GetArgs() const {
    return StringVector(argv_.begin() + static_cast<ptrdiff_t>(begin_args_),
                        argv_.end());
  }

 private:
  // Clears everything; argv() becomes one empty program string.
  void Reset();

  StringVector argv_;
  SwitchMap switches_;
  // Where the next switch goes in argv_, so that switches stay ahead of the
  // plain arguments in their order of arrival.
  size_t begin_args_ = 1;
};

}  // namespace base

#endif  // BASE_COMMAND_LINE_H_

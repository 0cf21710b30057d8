/*
 * Checks how CommandLine sorts raw elements into program, switches and plain arguments. Expected
 * values are mostly whole argv() lists and switch maps, so a wrong order or a stray extra entry
 * fails as well as a missing one. Two tables cover single elements and odd argument counts, and
 * further cases mix parsing with later AppendSwitch, AppendArg and InitFromArgv calls on the same
 * object. The process-wide instance is checked apart from these, in a process of its own.
 */
#include "base/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/new_process_check.h"

namespace base {
namespace {

using StringVector = CommandLine::StringVector;

TEST(CommandLineTest, ParsesSwitchesArgumentsAndTerminator) {
  const char* const kArgv[] = {"prog", "--v=2", "-vmodule=foo=1",
                               "x",    "--",    "--y"};
  CommandLine command_line(6, kArgv);

  EXPECT_EQ(StringVector({"prog", "--v=2", "-vmodule=foo=1", "x", "--", "--y"}),
            command_line.argv());
  EXPECT_EQ("prog", command_line.GetProgram().value());
  EXPECT_EQ(CommandLine::SwitchMap({{"v", "2"}, {"vmodule", "foo=1"}}),
            command_line.GetSwitches());
  EXPECT_EQ("2", command_line.GetSwitchValueASCII("v"));
  EXPECT_EQ("foo=1", command_line.GetSwitchValueASCII("vmodule"));
  EXPECT_FALSE(command_line.HasSwitch("y"));
  // If "--y" were read with the short prefix, its name would be "-y", so that name is ruled out as
  // well.
  EXPECT_FALSE(command_line.HasSwitch("-y"));
  EXPECT_EQ(StringVector({"x", "--", "--y"}), command_line.GetArgs());
}

TEST(CommandLineTest, SwitchesStayAheadOfArguments) {
  // A switch after a plain argument is still moved ahead of it.
  CommandLine command_line(StringVector({"prog", "a", "--s1", "b", "-s2=x"}));
  // "--s1" goes in at index 1, ahead of "a". "b" is then appended, and "-s2=x" goes in at index 2,
  // behind the first switch.
  EXPECT_EQ(StringVector({"prog", "--s1", "-s2=x", "a", "b"}),
            command_line.argv());
  EXPECT_EQ(StringVector({"a", "b"}), command_line.GetArgs());
}

TEST(CommandLineTest, RecognisesElements) {
  // "--=" is a switch with an empty name, because it is longer than its prefix and has nothing
  // between the prefix and the separator. Its argv form is the same as for a plain "--", so only
  // the map check tells the two apart.
  const struct {
    const char* element;
    bool is_switch;
    const char* name;   // Switch name, when a switch.
    const char* value;  // Switch value, when a switch.
    // The trimmed element, less the separator when the value is empty.
    const char* argv_form;
  } kCases[] = {
      {"-", false, "", "", "-"},
      {"--", false, "", "", "--"},
      {"--=", true, "", "", "--"},
      {"-=", true, "", "", "-"},
      {"--a", true, "a", "", "--a"},
      {"-a", true, "a", "", "-a"},
      {"  --a  ", true, "a", "", "--a"},
      {"\t\v\f\n\r--a=1 \r\n", true, "a", "1", "--a=1"},
      {"--a=", true, "a", "", "--a"},
      {"--a= b", true, "a", " b", "--a= b"},
      {"--a=b=c", true, "a", "b=c", "--a=b=c"},
      {"---a", true, "-a", "", "---a"},
      {"--A", true, "A", "", "--A"},
      {"a=b", false, "", "", "a=b"},
      {"x", false, "", "", "x"},
      {"  x  ", false, "", "", "x"},
      {"", false, "", "", ""},
      {"   ", false, "", "", ""},
      {"/-a", false, "", "", "/-a"},
  };
  for (const auto& c : kCases) {
    // The brackets make empty elements and outer spaces visible in a failure message.
    SCOPED_TRACE(std::string("[") + c.element + "]");
    CommandLine command_line(StringVector({"prog", c.element}));
    EXPECT_EQ(StringVector({"prog", c.argv_form}), command_line.argv());
    if (c.is_switch) {
      EXPECT_EQ(CommandLine::SwitchMap({{c.name, c.value}}),
                command_line.GetSwitches());
      EXPECT_TRUE(command_line.HasSwitch(c.name));
      EXPECT_EQ(c.value, command_line.GetSwitchValueNative(c.name));
    } else {
      EXPECT_TRUE(command_line.GetSwitches().empty());
    }
  }
}

TEST(CommandLineTest, TerminatorIsTrimmedAndStopsSwitches) {
  // The padded " -- " still ends switch parsing. The second "--" comes after that and is an
  // ordinary argument.
  CommandLine command_line(
      StringVector({"prog", "--a", " -- ", "--b", "--", "-c"}));
  EXPECT_EQ(StringVector({"prog", "--a", "--", "--b", "--", "-c"}),
            command_line.argv());
  EXPECT_TRUE(command_line.HasSwitch("a"));
  EXPECT_FALSE(command_line.HasSwitch("b"));
  EXPECT_FALSE(command_line.HasSwitch("c"));
}

TEST(CommandLineTest, AppendSwitch) {
  CommandLine command_line(StringVector({"prog", "--first", "arg"}));

  // A bare name is listed with "--" in front and lands behind "--first" but ahead of "arg".
  command_line.AppendSwitch("flag", "1");
  EXPECT_EQ("1", command_line.GetSwitchValueNative("flag"));
  EXPECT_EQ(StringVector({"prog", "--first", "--flag=1", "arg"}),
            command_line.argv());

  // The single dash stays in argv(), while lookups use "short" without it.
  command_line.AppendSwitch("-short", "x");
  command_line.AppendSwitch("--bare");
  EXPECT_EQ(StringVector(
                {"prog", "--first", "--flag=1", "-short=x", "--bare", "arg"}),
            command_line.argv());
  EXPECT_EQ("x", command_line.GetSwitchValueNative("short"));
  EXPECT_TRUE(command_line.HasSwitch("bare"));
  EXPECT_EQ("", command_line.GetSwitchValueNative("bare"));

  command_line.AppendArg("last");
  EXPECT_EQ("last", command_line.argv().back());
}

TEST(CommandLineTest, RepeatedSwitchKeepsLastValueAndBothForms) {
  // The second form has another prefix and follows a plain argument, yet both reach the key "v".
  // The map keeps one entry and argv() keeps both, in order of arrival.
  CommandLine command_line(StringVector({"prog", "--v=1", "x", "-v=3"}));
  EXPECT_EQ("3", command_line.GetSwitchValueASCII("v"));
  EXPECT_EQ(1u, command_line.GetSwitches().size());
  EXPECT_EQ(StringVector({"prog", "--v=1", "-v=3", "x"}), command_line.argv());

  // An empty value replaces the "3" instead of leaving it in place.
  command_line.AppendSwitch("v", "");
  EXPECT_TRUE(command_line.HasSwitch("v"));
  EXPECT_EQ("", command_line.GetSwitchValueNative("v"));
  EXPECT_EQ(StringVector({"prog", "--v=1", "-v=3", "--v", "x"}),
            command_line.argv());
}

TEST(CommandLineTest, SwitchLookupIsExact) {
  CommandLine command_line(StringVector({"prog", "--Verbose=1"}));
  EXPECT_TRUE(command_line.HasSwitch("Verbose"));
  EXPECT_FALSE(command_line.HasSwitch("verbose"));
  // Lookups do not strip a prefix, unlike AppendSwitch.
  EXPECT_FALSE(command_line.HasSwitch("--Verbose"));
  EXPECT_FALSE(command_line.HasSwitch("Verb"));
  // A missing switch reads the same as one without a value; HasSwitch is the way to tell them
  // apart.
  EXPECT_EQ("", command_line.GetSwitchValueNative("missing"));
  EXPECT_EQ("", command_line.GetSwitchValueASCII("missing"));
}

TEST(CommandLineTest, NonAsciiValues) {
  const std::string kValue = "caf\xC3\xA9";
  CommandLine command_line(
      StringVector({"prog", "--name=" + kValue, "--ascii=\x7F"}));
  // The last two bytes of the value lie above 0x7F, so the ASCII getter gives back nothing at all,
  // not the "caf" part. 0x7F itself is the highest ASCII byte and passes.
  EXPECT_EQ("", command_line.GetSwitchValueASCII("name"));
  EXPECT_EQ(kValue, command_line.GetSwitchValueNative("name"));
  EXPECT_EQ("\x7F", command_line.GetSwitchValueASCII("ascii"));
}

TEST(CommandLineTest, ProgramIsTrimmed) {
  // This constructor does no parsing but sets the program through SetProgram, which trims it.
  CommandLine command_line(FilePath(" \t/usr/bin/prog \n"));
  EXPECT_EQ(StringVector({"/usr/bin/prog"}), command_line.argv());

  command_line.SetProgram(FilePath("  other  "));
  EXPECT_EQ("other", command_line.GetProgram().value());
}

TEST(CommandLineTest, InitFromArgvResets) {
  CommandLine command_line(StringVector({"prog", "--a=1", "x"}));
  command_line.InitFromArgv(StringVector({"second", "--b"}));
  EXPECT_EQ(StringVector({"second", "--b"}), command_line.argv());
  EXPECT_EQ(CommandLine::SwitchMap({{"b", ""}}), command_line.GetSwitches());

  // Switches added after a reset go right behind the program again.
  command_line.InitFromArgv(StringVector({"third", "arg"}));
  // The previous parse left begin_args_ at 2. If the reset did not put it back to 1, "--c=3" would
  // land behind "arg".
  command_line.AppendSwitch("c", "3");
  EXPECT_EQ(StringVector({"third", "--c=3", "arg"}), command_line.argv());
}

TEST(CommandLineTest, EmptyOrMissingVector) {
  const char* const kArgv[] = {"prog", "--a"};
  // The null element becomes an empty string, which is a plain argument, so "--a" is placed ahead
  // of it and the expected order differs from the input.
  const char* const kWithNull[] = {"prog", nullptr, "--a"};
  const struct {
    const char* name;
    // Signed, so a negative count can be passed; it must be caught before the conversion to
    // size_t.
    int argc;
    const char* const* argv;
    StringVector expected_argv;
  } kCases[] = {
      {"zero count", 0, kArgv, {""}},
      {"negative count", -1, kArgv, {""}},
      {"null vector", 2, nullptr, {""}},
      {"count limits the vector", 1, kArgv, {"prog"}},
      {"null element", 3, kWithNull, {"prog", "--a", ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CommandLine command_line(c.argc, c.argv);
    EXPECT_EQ(c.expected_argv, command_line.argv());
  }
  // Even an empty vector leaves one empty string, which GetProgram needs because it reads element
  // 0 without a check.
  EXPECT_EQ(StringVector({""}), CommandLine(StringVector()).argv());
}

// The only test that touches the process-wide instance, which can be made
// once per process: each run checks it in a new process.
TEST(CommandLineTest, InitCreatesTheProcessInstanceOnce) {
  test::ExpectPassesInNewProcess([] {
    ASSERT_EQ(nullptr, CommandLine::ForCurrentProcess());

    // An empty argument list still creates the instance, so this call uses up the one successful
    // Init.
    EXPECT_TRUE(CommandLine::Init(0, nullptr));
    CommandLine* current = CommandLine::ForCurrentProcess();
    ASSERT_NE(nullptr, current);
    EXPECT_EQ("", current->GetProgram().value());
    EXPECT_TRUE(current->GetSwitches().empty());

    // These arguments differ from the first call's in both program and switches, so any effect of
    // the second Init would show below.
    const char* const kArgv[] = {"prog", "--v=2"};
    EXPECT_FALSE(CommandLine::Init(2, kArgv));
    EXPECT_EQ(current, CommandLine::ForCurrentProcess());
    EXPECT_FALSE(current->HasSwitch("v"));
    EXPECT_EQ("", current->GetProgram().value());
  });
}

}  // namespace
}  // namespace base
